"""Driving the real KorvaneSetup window: an X server of its own, the app found through AT-SPI, keys and
clicks through AT-SPI, screenshots through Gdk.

Runs under Debian's python3 (for gi) on a private session bus (dbus-run-session), which activates the
accessibility bus for the app and for this process.
"""

import ctypes
import os
import shutil
import signal
import subprocess
import tempfile
import time

import gi

gi.require_version("Atspi", "2.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Atspi, Gdk, Gio, GLib  # noqa: E402

BUILD = os.environ.get("KORVANE_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
BIN = os.path.join(BUILD, "bin")
PAGE_BUTTONS = {0: ("installButton", "installQuitButton"), 1: ("retryButton",), 2: ("doneButton",),
                3: ("failedQuitButton",)}
AUTHORIZATION_LINE = "Failed to create AuthorizationRef. Error code: "

_xvfb = None


def start_display():
    """Starts an X server on a free display for this process and the apps it starts."""
    global _xvfb
    if _xvfb is not None:
        return
    read, write = os.pipe()
    _xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                             pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    os.environ["DISPLAY"] = ":" + number
    # The accessibility registry, started by the session bus, synthesises keys and clicks on this display.
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "UpdateActivationEnvironment", GLib.Variant("(a{ss})", ({"DISPLAY": os.environ["DISPLAY"]},)),
                  None, Gio.DBusCallFlags.NONE, -1, None)
    Gdk.init([])


def stop_display():
    global _xvfb
    if _xvfb is not None:
        _xvfb.terminate()
        _xvfb.wait(timeout=10)
        _xvfb = None


def wait_for(predicate, timeout=15, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def _xlib():
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                             ctypes.POINTER(ctypes.c_uint)]
    x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                     ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                     ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                     ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_Event)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x


class TopLevels:
    """The top-level X windows of one process with one title (any title when None), read and sent to as
    a window manager would."""

    def __init__(self, pid, title):
        self.x = _xlib()
        self.display = self.x.XOpenDisplay(os.environ["DISPLAY"].encode())
        if not self.display:
            raise AssertionError("cannot open the display")
        x, display = self.x, self.display
        root_out, parent_out = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        windows = []
        if x.XQueryTree(display, x.XDefaultRootWindow(display), ctypes.byref(root_out), ctypes.byref(parent_out),
                        ctypes.byref(children), ctypes.byref(count)):
            windows = [children[i] for i in range(count.value)]
            if children:
                x.XFree(children)
        self.windows = []
        for window in windows:
            owner = self.property(window, "_NET_WM_PID", 6, 32)  # CARDINAL
            name = self.property(window, "WM_NAME", 31, 8)  # STRING
            if owner and ctypes.c_ulong.from_buffer_copy(owner).value == pid and (title is None or name == title.encode()):
                self.windows.append(window)

    def property(self, window, name, kind, form):
        """The property's bytes (items of `form` bits as Xlib hands them: longs for 32), or None."""
        x = self.x
        atom = x.XInternAtom(self.display, name.encode(), 0)
        actual, actual_form = ctypes.c_ulong(), ctypes.c_int()
        items, after, value = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        if x.XGetWindowProperty(self.display, window, atom, 0, 1 << 16, 0, kind, ctypes.byref(actual),
                                ctypes.byref(actual_form), ctypes.byref(items), ctypes.byref(after),
                                ctypes.byref(value)) != 0:
            return None
        try:
            if not value.value or actual.value != kind or actual_form.value != form:
                return None
            size = ctypes.sizeof(ctypes.c_long) if form == 32 else form // 8
            return ctypes.string_at(value.value, items.value * size)
        finally:
            if value.value:
                x.XFree(value)

    def utf8(self, window, name):
        text = self.property(window, name, self.x.XInternAtom(self.display, b"UTF8_STRING", 0), 8)
        return text.decode() if text is not None else None

    def close(self):
        """Asks each window to close: the WM_DELETE_WINDOW protocol, as when its close button is clicked."""
        x = self.x
        for window in self.windows:
            event = _Event()
            event.xclient.type = 33  # ClientMessage
            event.xclient.window = window
            event.xclient.message_type = x.XInternAtom(self.display, b"WM_PROTOCOLS", 0)
            event.xclient.format = 32
            event.xclient.data[0] = x.XInternAtom(self.display, b"WM_DELETE_WINDOW", 0)
            event.xclient.data[1] = 0  # CurrentTime
            x.XSendEvent(self.display, window, 0, 0, ctypes.byref(event))
        x.XFlush(self.display)

    def release(self):
        if self.display:
            self.x.XCloseDisplay(self.display)
            self.display = None


class AppCopy:
    """A copy of the app and its resources in a temporary folder, so that a test can change what the
    app ships (a slow or missing Plantwell) without touching the build."""

    def __init__(self):
        self.base = tempfile.mkdtemp(prefix="korvane-setup-")
        os.chmod(self.base, 0o755)
        self.app = os.path.join(self.base, "KorvaneSetup")
        shutil.copy2(os.path.join(BIN, "KorvaneSetup"), self.app)
        shutil.copytree(os.path.join(BIN, "KorvaneSetup.resources"), self.resource(""), symlinks=True)

    def resource(self, name):
        return os.path.join(self.base, "KorvaneSetup.resources", name)

    def write(self, name, text, mode=0o644):
        with open(self.resource(name), "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(self.resource(name), mode)

    def edit(self, name, replacements):
        """Replaces text in a resource; each text replaced must be there."""
        with open(self.resource(name), encoding="utf-8") as f:
            text = f.read()
        for old, new in replacements:
            if old not in text:
                raise AssertionError("%r is not in %s" % (old, name))
            text = text.replace(old, new)
        self.write(name, text)

    def cleanup(self):
        shutil.rmtree(self.base, ignore_errors=True)


class SetupApp:
    """One running KorvaneSetup, with its accessible tree and its standard error."""

    def __init__(self, executable, env):
        """`executable` is the app's path, or a command that ends by executing the app in its place."""
        self.log_path = tempfile.mktemp(prefix="korvane-setup-log-")
        self.log = open(self.log_path, "w+")
        full = {"DISPLAY": os.environ["DISPLAY"], "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
                "PATH": "/usr/bin:/bin", "HOME": env.get("HOME", tempfile.gettempdir()), "GTK_THEME": "Adwaita",
                "NO_AT_BRIDGE": "0"}
        full.update(env)
        command = executable if isinstance(executable, list) else [executable]
        self.process = subprocess.Popen(command, env=full, stdout=subprocess.DEVNULL, stderr=self.log)
        self.accessible = wait_for(self._find_app, what="the app on the accessibility bus")
        self.window = wait_for(lambda: self.find("window"), what="the window")
        wait_for(lambda: self.page() is not None, what="a page")
        # Without a window manager, keys go to the window under the pointer.
        x, y, w, h = self.extents(self.window)
        Atspi.generate_mouse_event(x + 5, y + 5, "abs")
        time.sleep(0.2)
        # Shown is not yet drawn: wait for the first page's Install button to draw its image, so that
        # what a test reads first is the window as drawn.
        wait_for(lambda: self.cap_column("installButton") != self.beside("installButton"), what="the window to draw")

    def _find_app(self):
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            child = desktop.get_child_at_index(i)
            try:
                if child is not None and child.get_process_id() == self.process.pid:
                    return child
            except Exception:
                continue
        return None

    # --- the accessible tree ---------------------------------------------------------------

    def find(self, accessible_id):
        """The accessible with this id, when it is in the tree (buttons of a page not shown are not)."""
        self.accessible.clear_cache()

        def walk(node):
            if node is None:
                return None
            if node.get_accessible_id() == accessible_id:
                return node
            for i in range(node.get_child_count()):
                found = walk(node.get_child_at_index(i))
                if found is not None:
                    return found
            return None

        return walk(self.accessible)

    def showing(self, accessible_id):
        node = self.find(accessible_id)
        return node is not None and node.get_state_set().contains(Atspi.StateType.SHOWING)

    def page(self):
        """The page whose buttons are showing."""
        shown = [page for page, buttons in PAGE_BUTTONS.items() if all(self.showing(b) for b in buttons)]
        return shown[0] if len(shown) == 1 else None

    def wait_page(self, page, timeout=15):
        wait_for(lambda: self.page() == page, timeout, "page %d (now %s)" % (page, self.page()))

    def text(self, accessible_id):
        """A label's text as the window shows it; None when it is not showing."""
        return self.find(accessible_id).get_name() if self.showing(accessible_id) else None

    def failure(self):
        """What the failure page that shows says: its page, title, text and detail (None when hidden)."""
        page = self.page()
        prefix = {1: "retry", 3: "failed"}.get(page)
        if prefix is None:
            return None
        return page, self.text(prefix + "Title"), self.text(prefix + "Text"), self.text(prefix + "Detail")

    def states(self, accessible_id):
        return {s.value_nick for s in self.find(accessible_id).get_state_set().get_states()}

    @staticmethod
    def extents(node):
        r = node.get_extents(Atspi.CoordType.SCREEN)
        return r.x, r.y, r.width, r.height

    def centre(self, accessible_id):
        x, y, w, h = self.extents(self.find(accessible_id))
        return x + w // 2, y + h // 2

    # --- input -------------------------------------------------------------------------------

    def press(self, accessible_id):
        """The accessible action "click"; answers whether the bridge took the call."""
        return self.find(accessible_id).do_action(0)

    def key(self, name):
        Atspi.generate_keyboard_event(Gdk.keyval_from_name(name), None, Atspi.KeySynthType.SYM)
        time.sleep(0.15)

    def mouse(self, x, y, kind):
        Atspi.generate_mouse_event(x, y, kind)
        time.sleep(0.15)

    # --- what it shows and says ---------------------------------------------------------------

    def screenshot(self):
        root = Gdk.get_default_root_window()
        return Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())

    def button_pixels(self, accessible_id, shot=None):
        """The pixels across the middle row of the button and down its middle column, from its extents."""
        shot = shot or self.screenshot()
        x, y, w, h = self.extents(self.find(accessible_id))
        data = shot.get_pixels()
        stride, n = shot.get_rowstride(), shot.get_n_channels()

        def px(px_, py_):
            o = py_ * stride + px_ * n
            return tuple(data[o:o + 3])

        row = [px(x + i, y + h // 2) for i in range(w)]
        column = [px(x + w // 2, y + j) for j in range(h)]
        edge = [px(x + 2, y + j) for j in range(h)]
        return row, column, edge

    def column(self, accessible_id, dx, shot=None):
        """The pixels down the column `dx` from the button's left edge, over the button's rows that lie
        clear of its focus ring."""
        shot = shot or self.screenshot()
        x, y, w, h = self.extents(self.find(accessible_id))
        data = shot.get_pixels()
        stride, n = shot.get_rowstride(), shot.get_n_channels()
        return [tuple(data[(y + j) * stride + (x + dx) * n:][:3]) for j in range(6, h - 6)]

    def cap_column(self, accessible_id, shot=None):
        """A column of the button's left cap, clear of the focus ring and the title."""
        return self.column(accessible_id, 6, shot)

    def beside(self, accessible_id, shot=None):
        """The same rows just left of the button: what shows where the button draws no image."""
        return self.column(accessible_id, -10, shot)

    def lines(self):
        self.log.flush()
        with open(self.log_path) as f:
            return [line for line in f.read().splitlines() if line.strip()]

    def app_lines(self):
        """The app's own lines, without what the install tool wrote to the shared standard error."""
        return [line for line in self.lines() if line.startswith((AUTHORIZATION_LINE, "The install tool"))]

    def lines_of(self, accessible_id):
        """The lines of a text as the window lays it out: (start offset, text) each."""
        text = self.find(accessible_id)
        lines = []
        for offset in range(text.get_character_count()):
            line = text.get_string_at_offset(offset, Atspi.TextGranularity.LINE)
            if not lines or lines[-1][0] != line.start_offset:
                lines.append((line.start_offset, line.content))
        return lines

    def wait_exit(self, timeout=15):
        return self.process.wait(timeout=timeout)

    def stop(self):
        if self.log.closed:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        os.unlink(self.log_path)
