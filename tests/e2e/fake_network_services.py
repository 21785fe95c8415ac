"""Stand-ins for the system's network services on a private bus, recording each call they receive as
one JSON line. Run with the system's interpreter (python3-dbus):

    fake_network_services.py ADDRESS RECORD networkd|networkmanager [DELAY]

networkd answers each ReconfigureLink DELAY seconds after it came (0 when not given), other calls
meanwhile. Prints "ready" once it holds its name."""

import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

address, record, kind = sys.argv[1:4]
delay = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0


def note(call):
    with open(record, "a") as f:
        f.write(json.dumps(call) + "\n")


class Networkd(dbus.service.Object):
    @dbus.service.method("org.freedesktop.network1.Manager", in_signature="i", out_signature="",
                         async_callbacks=("answer", "fail"))
    def ReconfigureLink(self, index, answer, fail):
        note({"method": "ReconfigureLink", "index": int(index)})
        if delay:
            GLib.timeout_add(int(delay * 1000), lambda: answer() and False)
        else:
            answer()


class NetworkManager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.NetworkManager", in_signature="s", out_signature="o")
    def GetDeviceByIpIface(self, name):
        note({"method": "GetDeviceByIpIface", "name": str(name)})
        if name.startswith("kv"):
            return dbus.ObjectPath("/org/freedesktop/NetworkManager/Devices/7")
        raise dbus.exceptions.DBusException("No device found", name="org.freedesktop.NetworkManager.UnknownDevice")


class Device(dbus.service.Object):
    @dbus.service.method("org.freedesktop.NetworkManager.Device", in_signature="a{sa{sv}}tu", out_signature="")
    def Reapply(self, connection, version, flags):
        note({"method": "Reapply", "settings": len(connection), "version": int(version), "flags": int(flags)})


DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(address)
if kind == "networkd":
    name = dbus.service.BusName("org.freedesktop.network1", bus)
    objects = [Networkd(bus, "/org/freedesktop/network1")]
else:
    name = dbus.service.BusName("org.freedesktop.NetworkManager", bus)
    objects = [NetworkManager(bus, "/org/freedesktop/NetworkManager"),
               Device(bus, "/org/freedesktop/NetworkManager/Devices/7")]
print("ready", flush=True)
GLib.MainLoop().run()
