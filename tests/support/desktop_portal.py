"""Test helper: the desktop portal's Settings interface on a session bus.

    desktop_portal.py [--read-only] [--silent] [KEY=VALUE...]

Owns "org.freedesktop.portal.Desktop" and answers ReadOne in the namespace
"org.freedesktop.appearance" with the uint32 values given (other keys: the portal's NotFound
error). --read-only stands for an older portal that has only Read, whose answer is a variant
inside a variant; --silent takes the calls and never answers them. Prints "ready" once the name is
owned. Each line "KEY VALUE" on standard input changes a value and emits SettingChanged.
"""

import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
INTERFACE = "org.freedesktop.portal.Settings"
NAMESPACE = "org.freedesktop.appearance"
XML = """<node><interface name="%s">
  <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
</interface></node>""" % INTERFACE

args = sys.argv[1:]
read_only = "--read-only" in args
silent = "--silent" in args
values = dict((k, int(v)) for k, v in (a.split("=", 1) for a in args if not a.startswith("--")))
unanswered = []  # silent mode keeps the calls, so they stay pending


def on_call(connection, sender, path, interface, method, parameters, invocation):
    if silent:
        unanswered.append(invocation)
        return
    if method == "ReadOne" and read_only:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", "no ReadOne here")
        return
    namespace, key = parameters.unpack()
    if namespace != NAMESPACE or key not in values:
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such setting")
        return
    value = GLib.Variant("u", values[key])
    if method == "Read":
        value = GLib.Variant("v", value)
    invocation.return_value(GLib.Variant("(v)", (value,)))


def on_bus(connection, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    connection.register_object(PATH, info, on_call, None, None)


def on_name(connection, name):
    state["connection"] = connection
    print("ready", flush=True)


def on_line(channel, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    key, value = line.split()
    values[key] = int(value)
    state["connection"].emit_signal(None, PATH, INTERFACE, "SettingChanged",
                                    GLib.Variant("(ssv)", (NAMESPACE, key, GLib.Variant("u", int(value)))))
    state["connection"].flush_sync(None)
    return True


state = {}
loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, lambda *a: loop.quit())
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, on_line)
loop.run()
