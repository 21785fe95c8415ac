"""The setup window for real: an X server of its own, the app driven through AT-SPI (actions, keys and
clicks), its pages read from which buttons are showing, its drawing read from screenshots at the
buttons' extents, and its installs checked on a temporary root.

Run by ctest as: dbus-run-session -- /usr/bin/python3 -m unittest setup_window_test
"""

import ctypes
import json
import os
import plistlib
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

from install_support import (INSTALL_FOLDER, INSTALLED_DAEMON, INSTALLED_JOB, LABEL, MAKE_TREE, SOURCE, Sandbox, alive,
                             pkexec_stand_in)
from setup_window import (AUTHORIZATION_LINE, BIN, AppCopy, SetupApp, TopLevels, start_display, stop_display,
                          wait_for)


def line_breaks(text, language):
    """Where the text layout lets a line of `text` begin, for `language`: one flag per character and one
    past the end, from pango's own rules (pango_get_log_attrs)."""
    pango = ctypes.CDLL("libpango-1.0.so.0")
    pango.pango_language_from_string.restype = ctypes.c_void_p
    pango.pango_language_from_string.argtypes = [ctypes.c_char_p]
    pango.pango_get_log_attrs.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_void_p,
                                          ctypes.c_void_p, ctypes.c_int]
    data = text.encode()
    n = len(text) + 1
    attrs = (ctypes.c_uint * n)()  # PangoLogAttr: bit fields in one guint, is_line_break first
    pango.pango_get_log_attrs(data, len(data), -1, pango.pango_language_from_string(language.encode()), attrs, n)
    return [bool(a & 1) for a in attrs]


NOT_INSTALLED = "The helper was not installed"
NOT_UPDATED = "The helper was not updated"
NOT_COMPLETED = "The install did not complete"
CANNOT_ASK = "Administrator rights cannot be asked for"
CANCELLED = "The request for administrator rights was cancelled. Nothing was changed. You can try again."
NOT_AUTHORIZED = ("The password was not accepted, or this account may not install software. Try again with an "
                  "administrator's password, or ask an administrator to install the helper.")
NO_AGENT = ("No authentication agent runs in this session to ask for the administrator password. Log in to a "
            "desktop that has one, or install from a terminal:")
NO_AUTHORITY = ("The system's authorization service (polkit) does not answer, so no administrator password can be "
                "asked for. Start it, or install from a terminal:")
NO_PKEXEC = ("This system has no pkexec, which asks for the administrator password. Install polkit's pkexec, or "
             "install from a terminal:")
UNSAFE = ("The app is in a folder that other users can change, so it does not run its install tool as "
          "administrator. Move the app to a folder that only root can change, such as /opt, and open it again.")
ROLLED_BACK = ("The new helper did not work, so the earlier helper was put back: the earlier helper is still "
               "installed. Once the reason below is fixed, you can try again.")
NOT_PUT_BACK = ("The install failed and the earlier helper could not be put back, so no helper may be running. Once "
                "the reason below is fixed, try again.")
TOOL_ENDED = "The install tool ended before it finished. You can try again."
TOOL_FAILED = "The install stopped for the reason below. Once it is fixed, you can try again."
INCOMPLETE = "The app is incomplete: its install tool is missing or cannot be run. Get the app again."


def setUpModule():
    start_display()


def tearDownModule():
    stop_display()


class WindowTest(unittest.TestCase):
    def launch(self, executable=None, **env):
        app = SetupApp(executable or os.path.join(BIN, "KorvaneSetup"), env)
        self.addCleanup(app.stop)
        return app

    def assertLines(self, app, expected, timeout=10):
        wait_for(lambda: len(app.app_lines()) >= len(expected), timeout, "%d log lines" % len(expected))
        time.sleep(0.2)
        self.assertEqual(app.app_lines(), expected)


@unittest.skipUnless(os.geteuid() == 0, "Plantwell installs as root")
class InstallThroughTheWindow(WindowTest):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.cleanup)
        # The installed daemon admits korvane-client, so the test can ask it whether it exists.
        folder = self.box.at(INSTALL_FOLDER)
        os.makedirs(folder, mode=0o755)
        with open(os.path.join(folder, "ClientRequirement.plist"), "wb") as f:
            plistlib.dump({"Executables": [os.path.realpath(os.path.join(BIN, "korvane-client"))]}, f)

    def exists(self):
        r = subprocess.run([os.path.join(BIN, "korvane-client"), "call", "exists:"],
                           env={"KORVANE_ROOT": self.box.root}, capture_output=True, text=True, timeout=20)
        return [json.loads(line) for line in r.stdout.splitlines()] if r.returncode == 0 else None

    def install(self):
        app = self.launch(KORVANE_ROOT=self.box.root, KORVANE_AUTHORIZATION="grant")
        self.assertEqual(app.page(), 0)
        self.assertTrue(app.press("installButton"))
        app.wait_page(2, timeout=60)
        pid = self.box.record()[0]
        self.assertEqual(os.readlink("/proc/%d/exe" % pid), self.box.at(INSTALLED_DAEMON))
        self.assertEqual(wait_for(self.exists, what="the daemon to answer"), [{"reply": [True]}])
        self.assertEqual(app.lines(), [])
        return app, pid

    def test_install_then_done_and_quit_end_the_app(self):
        app, _ = self.install()
        self.assertTrue(app.press("doneButton"))
        self.assertEqual(app.wait_exit(), 0)

        app = self.launch(KORVANE_ROOT=self.box.root, KORVANE_AUTHORIZATION="grant")
        self.assertTrue(app.press("installQuitButton"))
        self.assertEqual(app.wait_exit(), 0)

    def test_refused_rights_leave_the_earlier_install_untouched(self):
        first, pid = self.install()
        first.press("doneButton")
        first.wait_exit()
        before = self.box.snapshot()

        app = self.launch(KORVANE_ROOT=self.box.root, KORVANE_AUTHORIZATION="refuse")
        self.assertTrue(app.press("installButton"))
        app.wait_page(1)
        self.assertLines(app, [AUTHORIZATION_LINE + "-60006"])
        self.assertTrue(app.press("retryButton"))
        self.assertLines(app, [AUTHORIZATION_LINE + "-60006"] * 2)
        self.assertEqual(app.page(), 1)

        self.assertEqual(self.box.snapshot(), before)
        self.assertEqual(self.box.record()[0], pid)
        self.assertTrue(alive(pid))

    def test_a_failing_install_shows_the_retry_page(self):
        # The job folder is a link, which Plantwell refuses: it stops and exits 1.
        elsewhere = os.path.join(self.box.base, "elsewhere")
        os.rename(self.box.at("/Library/LaunchDaemons"), elsewhere)
        os.symlink(elsewhere, self.box.at("/Library/LaunchDaemons"))
        app = self.launch(KORVANE_ROOT=self.box.root, KORVANE_AUTHORIZATION="grant")
        self.assertTrue(app.press("installButton"))
        app.wait_page(1, timeout=60)
        self.assertLines(app, ["The install tool exited with status 1"])
        # The window shows Plantwell's own reason, as it wrote it on standard error.
        said = [line[len("Plantwell: "):] for line in app.lines() if line.startswith("Plantwell: ")]
        self.assertTrue(said, app.lines())
        self.assertEqual(app.failure(), (1, "The install did not complete", TOOL_FAILED, said[-1]))


@unittest.skipUnless(os.geteuid() == 0 and os.path.isdir("/srv"), "Plantwell installs as root")
class InstallThroughPkexec(WindowTest):
    """The app's default authority: pkexec, which clears the environment. The app runs in a mount
    namespace of its own where /usr/bin/pkexec is a stand-in that does the same and runs the tool in a
    tree whose "/" is a fresh tmpfs (install_support.MAKE_TREE): the install goes to the real "/" there."""

    def test_the_install_runs_the_daemon_on_this_computer(self):
        copy = AppCopy()
        self.addCleanup(copy.cleanup)
        shutil.copy2(os.path.join(BIN, "korvane-client"), copy.resource("korvane-client"))
        tree = tempfile.mkdtemp(prefix="korvane-tree-")
        self.addCleanup(shutil.rmtree, tree, True)
        stand_in = os.path.join(copy.base, "pkexec")
        with open(stand_in, "w") as f:
            f.write(pkexec_stand_in(tree))
        os.chmod(stand_in, 0o755)
        # The app and its tool must lie where pkexec accepts them: root's folders all the way up.
        script = MAKE_TREE + r"""
set -e
make_tree "$1"
mount -t tmpfs -o mode=755 tmpfs /srv
cp -a "$2/KorvaneSetup" "$2/KorvaneSetup.resources" /srv/
chown -R 0:0 /srv
mkdir "$1/srv"
mount --bind /srv "$1/srv"
mount --bind "$3" /usr/bin/pkexec
exec /srv/KorvaneSetup
"""
        home = tempfile.mkdtemp(prefix="korvane-home-")
        self.addCleanup(shutil.rmtree, home, True)
        app = self.launch(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", tree, copy.base,
                           stand_in], HOME=home, KORVANE_MACHINE=os.path.join(SOURCE, "Machines", "BuiltIn.plist"))
        inside = "/proc/%d/root%s" % (app.process.pid, tree)

        def in_tree(*command):
            return subprocess.run(["nsenter", "-t", str(app.process.pid), "-m", "chroot", tree] + list(command),
                                  capture_output=True, text=True, timeout=60)

        self.assertTrue(app.press("installButton"))
        app.wait_page(2, timeout=60)
        self.addCleanup(in_tree, "/srv/KorvaneSetup.resources/launchctl", "unload", INSTALLED_JOB)

        # The machine the app had in its environment did not get through: the daemon runs on this
        # computer, the loader keeps that with the job, and the daemon's first line says it.
        with open(inside + "/var/lib/korvane/launchd/enabled/%s.plist" % LABEL, "rb") as f:
            self.assertEqual(plistlib.load(f)["PlatformSettings"], {"KORVANE_MACHINE": "host"})
        log = inside + "/Library/Logs/Korvane/Daemon/KorvaneHelper.log"

        def first_line():
            if not os.path.exists(log):
                return None
            with open(log) as f:
                return f.readline().strip()

        first = wait_for(first_line, what="the daemon's log")
        self.assertTrue(first.endswith("Machine setting: host"), first)
        with open(inside + INSTALL_FOLDER + "ClientRequirement.plist", "wb") as f:
            plistlib.dump({"Executables": ["/srv/KorvaneSetup.resources/korvane-client"]}, f)
        answer = wait_for(lambda: in_tree("/srv/KorvaneSetup.resources/korvane-client", "call", "version:").stdout,
                          what="the daemon to answer")
        self.assertEqual(json.loads(answer), {"reply": [6.6, 1177]})
        self.assertEqual(app.lines(), [])


class FailurePages(WindowTest):
    """Each way an install can fail, as the window tells it: the page (1 offers Try again, 3 only Quit),
    its title and text, and the detail beneath (the install tool's or the authority's own words, or the
    command that installs from a terminal)."""

    def test_each_failure_names_what_happened_and_what_to_do(self):
        # (the real situation, the authority, the stand-in install tool's script (None: the shipped
        #  Plantwell), page, title, text, detail, log line). Detail "*" is the safety check's finding about
        #  the app's folder, which the log line names too.
        rollback = ("Plantwell: starting the new daemon failed: it did not answer version: within 10 s; "
                    "the earlier install was put back")
        not_put_back = ("Plantwell: loading the new job failed: launchctl exited with status 1; putting the earlier "
                        "install back failed too: /bin/mv exited with status 1")
        cases = [
            ("the user cancels the password dialog", "refuse", None,
             1, NOT_INSTALLED, CANCELLED, None, AUTHORIZATION_LINE + "-60006"),
            ("an upgrade whose new daemon does not work, rolled back to the running earlier one", "grant",
             "echo '%s' >&2\nexit 1\n" % rollback,
             1, NOT_UPDATED, ROLLED_BACK, rollback[len("Plantwell: "):], "The install tool exited with status 1"),
            ("an upgrade that failed and could not put the earlier install back", "grant",
             "echo 'Plantwell: another Plantwell is installing on this root; waiting for it to finish' >&2\n"
             "echo '%s' >&2\nexit 1\n" % not_put_back,
             1, NOT_INSTALLED, NOT_PUT_BACK, not_put_back[len("Plantwell: "):], "The install tool exited with status 1"),
            ("the install tool killed midway (out of memory, kill -9)", "grant", "kill -9 $$\n",
             1, NOT_COMPLETED, TOOL_ENDED, "Plantwell was ended by signal 9", "The install tool was ended by signal 9"),
            # Its folder is made writable by all, so that the check refuses it wherever the temporary
            # folder lies; and its Plantwell is a stand-in, so that nothing installs were it not refused.
            ("the app opened where other users can change it (a download in a shared folder)", "pkexec",
             "touch \"$0.ran\"\nexit 0\n",
             3, NOT_INSTALLED, UNSAFE, "*", "The install tool was not run, as its place is not safe: "),
        ]
        for situation, authority, script, page, title, text, detail, line in cases:
            with self.subTest(situation):
                copy = AppCopy()
                self.addCleanup(copy.cleanup)
                if script is not None:
                    copy.write("Plantwell", "#!/bin/sh\n" + script, 0o755)
                if detail == "*":
                    os.chmod(copy.base, 0o777)
                    detail = copy.base + " is writable by others than root"
                    if os.geteuid() != 0:
                        detail = copy.resource("Plantwell") + " does not belong to root"
                    line += detail
                app = self.launch(copy.app, KORVANE_AUTHORIZATION=authority)
                self.assertTrue(app.press("installButton"))
                app.wait_page(page, timeout=30)
                self.assertEqual(app.failure(), (page, title, text, detail))
                self.assertLines(app, [line])
                if authority == "pkexec":
                    # Rights were never asked for: pkexec did not run, so it said nothing either, nor
                    # did the tool run.
                    self.assertEqual(app.lines(), [line])
                    self.assertFalse(os.path.exists(copy.resource("Plantwell.ran")))
                if page == 1:
                    self.assertIn("sensitive", app.states("retryButton"))
                else:
                    self.assertTrue(app.press("failedQuitButton"))
                    self.assertEqual(app.wait_exit(), 0)
                app.stop()

    @unittest.skipUnless(os.geteuid() == 0 and os.path.isdir("/srv") and os.path.exists("/usr/bin/pkexec"),
                         "a mount namespace with a stand-in for pkexec needs root")
    def test_each_answer_of_pkexec_reads_as_its_situation(self):
        """The default authority through pkexec: in a mount namespace of its own, the app lies in root's
        folders (/srv) and /usr/bin/pkexec is a stand-in that answers as pkexec does, the real pkexec with
        the system bus out of reach, or missing."""
        tool = "/srv/KorvaneSetup.resources/Plantwell"
        command = "sudo " + tool
        bind_stand_in = 'mount --bind "$2" /usr/bin/pkexec\n'
        no_bus = "if [ -d /run/dbus ]; then mount -t tmpfs tmpfs /run/dbus; fi\n"
        no_pkexec = "mount -t tmpfs -o mode=755 tmpfs /usr/bin\n"
        not_authorized = "Error executing command as another user: Not authorized"
        no_agent = "Error executing command as another user: No authentication agent found."
        cases = [
            ("the user dismisses the polkit password dialog", bind_stand_in,
             "echo 'Error executing command as another user: Request dismissed' >&2\nexit 126\n",
             1, NOT_INSTALLED, CANCELLED, None, AUTHORIZATION_LINE + "-60006"),
            ("a wrong password three times, or an account that may not administer", bind_stand_in,
             "printf '%s\\n\\nThis incident has been reported.\\n' >&2\nexit 127\n" % not_authorized,
             1, NOT_INSTALLED, NOT_AUTHORIZED, not_authorized, AUTHORIZATION_LINE + "-60005"),
            ("a session without a polkit authentication agent (a bare window manager, ssh -X)", bind_stand_in,
             "echo '%s' >&2\nexit 127\n" % no_agent,
             3, CANNOT_ASK, NO_AGENT, no_agent + "\n" + command, AUTHORIZATION_LINE + "-60007"),
            # The real pkexec's words, which may vary with its version past their start.
            ("polkit's service not running: the real pkexec with no system bus", no_bus, None,
             3, CANNOT_ASK, NO_AUTHORITY, ("Error getting authority: ", "\n" + command), AUTHORIZATION_LINE + "-60008"),
            ("a system without pkexec (polkit's pkexec not installed)", no_pkexec, None,
             3, CANNOT_ASK, NO_PKEXEC, "/usr/bin/pkexec: No such file or directory\n" + command,
             "The install tool could not be started. Error code: -60031 (/usr/bin/pkexec: No such file or directory)"),
        ]
        home = tempfile.mkdtemp(prefix="korvane-home-")
        self.addCleanup(shutil.rmtree, home, True)
        copy = AppCopy()
        self.addCleanup(copy.cleanup)
        ran = os.path.join(copy.base, "ran")
        # Plantwell must not run in any of these: if it did, it would leave this mark.
        copy.write("Plantwell", "#!/bin/sh\ntouch '%s'\nexit 0\n" % ran, 0o755)
        stand_in = os.path.join(copy.base, "pkexec")
        for situation, stage, answer, page, title, text, detail, line in cases:
            with self.subTest(situation):
                with open(stand_in, "w") as f:
                    f.write("#!/bin/sh\n" + (answer or "exit 0\n"))
                os.chmod(stand_in, 0o755)
                script = ("set -e\nmount -t tmpfs -o mode=755 tmpfs /srv\n"
                          'cp -a "$1/KorvaneSetup" "$1/KorvaneSetup.resources" /srv/\nchown -R 0:0 /srv\n'
                          + stage + "exec /srv/KorvaneSetup\n")
                app = self.launch(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", copy.base,
                                   stand_in], HOME=home)
                self.assertTrue(app.press("installButton"))
                app.wait_page(page, timeout=30)
                if isinstance(detail, tuple):
                    shown = app.failure()[3] or ""
                    self.assertTrue(shown.startswith(detail[0]) and shown.endswith(detail[1]), shown)
                    detail = shown
                self.assertEqual(app.failure(), (page, title, text, detail))
                self.assertLines(app, [line])
                self.assertFalse(os.path.exists(ran))
                app.stop()

    def test_the_window_shows_the_install_running(self):
        # A stand-in install tool that runs until it is let go: meanwhile the install page spins and
        # says so, its buttons are disabled, and the window keeps drawing (the wait is off the main loop).
        copy = AppCopy()
        self.addCleanup(copy.cleanup)
        started, release = os.path.join(copy.base, "started"), os.path.join(copy.base, "release")
        copy.write("Plantwell", "#!/bin/sh\ntouch '%s'\nwhile [ ! -e '%s' ]; do sleep 0.05; done\nexit 0\n"
                   % (started, release), 0o755)
        app = self.launch(copy.app, KORVANE_AUTHORIZATION="grant", LANGUAGE="de")
        self.assertIsNone(app.text("installStatus"))
        self.assertFalse(app.showing("installSpinner"))
        self.assertTrue(app.press("installButton"))
        wait_for(lambda: os.path.exists(started), what="the install tool to start")
        wait_for(lambda: app.showing("installSpinner"), what="the spinner")
        self.assertEqual(app.text("installStatus"), "Das Hilfsprogramm wird installiert …")
        self.assertEqual(app.page(), 0)
        for button in ("installButton", "installQuitButton"):
            self.assertNotIn("sensitive", app.states(button))

        def spinner_pixels():
            x, y, w, h = app.extents(app.find("installSpinner"))
            shot = app.screenshot()
            data, stride, n = shot.get_pixels(), shot.get_rowstride(), shot.get_n_channels()
            return [bytes(data[(y + j) * stride + x * n:(y + j) * stride + (x + w) * n]) for j in range(h)]

        first = spinner_pixels()
        self.assertGreater(len(set(first)), 1, "the spinner draws something")
        wait_for(lambda: spinner_pixels() != first, what="the spinner to turn")

        open(release, "w").close()
        app.wait_page(2)
        self.assertFalse(app.showing("installSpinner"))
        self.assertIsNone(app.text("installStatus"))
        self.assertEqual(app.lines(), [])


class WindowInput(WindowTest):
    """Keys, clicks and drawing, with the refusing authority or a stand-in install tool: nothing installs."""

    def changed(self, app, name, before, timeout=10):
        wait_for(lambda: app.button_pixels(name) != before, timeout, name + " to draw differently")
        return app.button_pixels(name)

    def test_return_fires_only_the_shown_pages_button(self):
        app = self.launch(KORVANE_AUTHORIZATION="refuse")
        app.key("Return")
        app.wait_page(1)
        self.assertLines(app, [AUTHORIZATION_LINE + "-60006"])
        # Page 1 shows only the retry button: Return is its, and Escape (the hidden Quit's) does nothing.
        app.key("Return")
        self.assertLines(app, [AUTHORIZATION_LINE + "-60006"] * 2)
        app.key("Escape")
        time.sleep(0.5)
        self.assertIsNone(app.process.poll())
        self.assertEqual(app.page(), 1)

    def test_escape_quits_from_the_install_page(self):
        # Started through a link, the app finds its resources beside its real path.
        folder = tempfile.mkdtemp(prefix="korvane-link-")
        self.addCleanup(shutil.rmtree, folder, True)
        link = os.path.join(folder, "KorvaneSetup")
        os.symlink(os.path.realpath(os.path.join(BIN, "KorvaneSetup")), link)
        app = self.launch(link, KORVANE_AUTHORIZATION="refuse")
        self.assertEqual(app.find("installButton").get_name(), "Install")
        app.key("Escape")
        self.assertEqual(app.wait_exit(), 0)
        self.assertEqual(app.lines(), [])

    def test_tab_then_space_fires_the_focused_button(self):
        app = self.launch(KORVANE_AUTHORIZATION="refuse")
        wait_for(lambda: "focused" in app.states("installQuitButton"), what="Quit to hold the focus")
        normal = app.button_pixels("installButton")
        app.key("Tab")
        wait_for(lambda: "focused" in app.states("installButton"), what="Install to take the focus")
        # The focus ring: the button's edge draws differently, its middle as before.
        focused = self.changed(app, "installButton", normal)
        self.assertNotEqual(focused[2], normal[2])
        app.key("space")
        app.wait_page(1)
        self.assertLines(app, [AUTHORIZATION_LINE + "-60006"])

    def test_pressed_draws_and_dragging_out_fires_nothing(self):
        app = self.launch(KORVANE_AUTHORIZATION="refuse")
        normal = app.button_pixels("installButton")
        x, y = app.centre("installButton")
        app.mouse(x, y, "abs")
        time.sleep(0.3)
        self.assertEqual(app.button_pixels("installButton"), normal, "hover alone draws as normal")

        app.mouse(x, y, "b1p")
        pressed = self.changed(app, "installButton", normal)
        self.assertNotEqual(pressed[0], normal[0])
        app.mouse(x, y - 120, "abs")
        wait_for(lambda: app.button_pixels("installButton") == normal, what="dragged out to draw normal")
        app.mouse(x, y - 120, "b1r")
        time.sleep(0.5)
        self.assertEqual(app.page(), 0)
        self.assertEqual(app.lines(), [])

        # Pressed and released inside: one install.
        app.mouse(x, y, "abs")
        app.mouse(x, y, "b1p")
        app.mouse(x, y, "b1r")
        app.wait_page(1)
        self.assertLines(app, [AUTHORIZATION_LINE + "-60006"])

    def test_a_disabled_button_ignores_every_activation(self):
        # A stand-in install tool that counts its runs and waits to be let go; the Install button is
        # disabled while it runs.
        copy = AppCopy()
        self.addCleanup(copy.cleanup)
        runs = os.path.join(copy.base, "runs")
        release = os.path.join(copy.base, "release")
        with open(copy.resource("Plantwell"), "w") as f:
            f.write("#!/bin/sh\necho run >> '%s'\nwhile [ ! -e '%s' ]; do sleep 0.05; done\nexit 0\n" % (runs, release))
        os.chmod(copy.resource("Plantwell"), 0o755)
        app = self.launch(copy.app, KORVANE_AUTHORIZATION="grant")
        normal = app.cap_column("installButton")  # clear of the focus ring
        # Started from the keyboard, so that the button that turns insensitive held the focus.
        wait_for(lambda: "focused" in app.states("installQuitButton"), what="Quit to hold the focus")
        app.key("Tab")
        wait_for(lambda: "focused" in app.states("installButton"), what="Install to take the focus")
        app.key("space")
        wait_for(lambda: os.path.exists(runs), what="the install tool to start")
        wait_for(lambda: "sensitive" not in app.states("installButton"), what="Install to read insensitive")
        self.assertFalse({"focusable", "focused"} & app.states("installButton"))
        wait_for(lambda: app.cap_column("installButton") != normal, what="Install to draw disabled")

        # The bridge answers an action before running it, so only its (lack of) effect shows.
        app.press("installButton")
        app.key("Return")
        app.key("space")
        x, y = app.centre("installButton")
        app.mouse(x, y, "b1c")
        time.sleep(0.5)
        self.assertEqual(app.page(), 0)
        self.assertIsNone(app.process.poll())
        # Quit waits for the install too.
        self.assertNotIn("sensitive", app.states("installQuitButton"))

        open(release, "w").close()
        app.wait_page(2)
        with open(runs) as f:
            self.assertEqual(f.read().splitlines(), ["run"])
        self.assertEqual(app.lines(), [])
        self.assertIn("sensitive", app.states("doneButton"))

    def test_each_page_and_state_draws_its_own_pixels(self):
        """Every page through real installs with a stand-in install tool that fails its first run; the
        interface file of this copy gives Quit no pressed image and shows Done selected. Same image, place
        and state must draw the same pixels; another state, other pixels."""
        copy = AppCopy()
        self.addCleanup(copy.cleanup)
        count, release = os.path.join(copy.base, "count"), os.path.join(copy.base, "release")
        copy.write("Plantwell", "#!/bin/sh\nn=$(cat '%s' 2>/dev/null || echo 0); n=$((n + 1)); echo $n > '%s'\n"
                                "[ $n -eq 1 ] && exit 1\nwhile [ ! -e '%s' ]; do sleep 0.05; done\nexit 0\n"
                   % (count, count, release), 0o755)
        copy.edit("MainMenu.ui", [("alternateImage = button-secondary-pressed;\n", ""),
                                  ("title = Done;\n", "title = Done;\n selected = YES;\n selectedImage = button-secondary;\n")])
        app = self.launch(copy.app, KORVANE_AUTHORIZATION="grant")

        # Page 0, once both buttons have drawn their images. Quit pressed without a pressed image draws
        # no image; dragged out, it draws normal again.
        def drawn():
            shot = app.screenshot()
            caps = {name: app.cap_column(name, shot) for name in ("installButton", "installQuitButton")}
            return caps if all(caps[name] != app.beside(name, shot) for name in caps) else None

        caps = wait_for(drawn, what="both buttons to draw their images")
        install_normal, quit_normal = caps["installButton"], caps["installQuitButton"]
        self.assertNotEqual(quit_normal, install_normal)
        x, y = app.centre("installQuitButton")
        app.mouse(x, y, "abs")
        app.mouse(x, y, "b1p")
        wait_for(lambda: app.cap_column("installQuitButton") == app.beside("installQuitButton"),
                 what="Quit pressed to draw no image")
        app.mouse(x, y - 120, "abs")
        wait_for(lambda: app.cap_column("installQuitButton") == quit_normal, what="Quit dragged out to draw normal")
        app.mouse(x, y - 120, "b1r")

        # The first run fails: page 1, whose button is the install button's image in the same place.
        self.assertTrue(app.press("installButton"))
        app.wait_page(1)
        self.assertLines(app, ["The install tool exited with status 1"])
        wait_for(lambda: app.cap_column("retryButton") == install_normal, what="Try again to draw as Install did")

        # Trying again shows page 0 while the tool runs, then page 2, whose Done button is selected: its
        # image is Quit's, and an opaque cap draws the same pixels wherever it is.
        self.assertTrue(app.press("retryButton"))

        def runs():
            with open(count) as f:
                return f.read().strip()

        wait_for(lambda: runs() == "2", what="the second run")
        app.wait_page(0)
        open(release, "w").close()
        app.wait_page(2)
        wait_for(lambda: app.cap_column("doneButton") == quit_normal, what="Done to draw its selected image")
        self.assertTrue(app.press("doneButton"))
        self.assertEqual(app.wait_exit(), 0)
        self.assertEqual(app.app_lines(), ["The install tool exited with status 1"])

    def test_a_fifo_in_place_of_the_preferences_does_not_hold_the_window_up(self):
        # The first language lookup creates the preference store, which reads and writes the domain.
        home = tempfile.mkdtemp(prefix="korvane-home-")
        self.addCleanup(shutil.rmtree, home, True)
        folder = os.path.join(home, "Library", "Preferences")
        os.makedirs(folder, mode=0o700)
        fifo = os.path.join(folder, "com.dunmere.korvane6.extras.plist")
        os.mkfifo(fifo, 0o600)
        app = self.launch(KORVANE_AUTHORIZATION="refuse", HOME=home)
        self.assertEqual(app.find("installButton").get_name(), "Install")
        app.key("Escape")
        self.assertEqual(app.wait_exit(), 0)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))

    def test_the_window_belongs_to_the_app_and_closing_it_quits(self):
        app = self.launch(KORVANE_AUTHORIZATION="refuse")
        windows = TopLevels(app.process.pid, "Korvane Helper Setup")
        self.addCleanup(windows.release)
        self.assertEqual(len(windows.windows), 1)
        self.assertEqual(windows.utf8(windows.windows[0], "_GTK_APPLICATION_ID"), "com.dunmere.korvane.helper.installer")
        windows.close()
        self.assertEqual(app.wait_exit(), 0)
        self.assertEqual(app.lines(), [])

    def test_translations_that_do_not_read_or_are_empty_show_the_key(self):
        copy = AppCopy()
        self.addCleanup(copy.cleanup)
        copy.write("de.lproj/Localizable.strings", '"Install" = "Installieren"\n"Quit" = "Beenden";\n')
        copy.write("fr.lproj/Localizable.strings", '"Install" = "";\n"Quit" = "Partir";\n"Quit" = "Quitter";\n')
        app = self.launch(copy.app, KORVANE_AUTHORIZATION="refuse", LANGUAGE="de")
        self.assertEqual(app.find("installButton").get_name(), "Install")
        self.assertEqual(app.find("installQuitButton").get_name(), "Quit")
        table = copy.resource("de.lproj/Localizable.strings")
        self.assertEqual(app.lines(), ["Translation table %s does not read: missing ';' at line 2" % table])
        app.stop()

        # An empty translation counts as none; of duplicate keys the last wins.
        app = self.launch(copy.app, KORVANE_AUTHORIZATION="refuse", LANGUAGE="fr")
        self.assertEqual(app.find("installButton").get_name(), "Install")
        self.assertEqual(app.find("installQuitButton").get_name(), "Quitter")
        self.assertEqual(app.lines(), [])
        app.stop()

        # One entry that is not a string falls back alone; the rest of its table stands.
        copy.write("es.lproj/Localizable.strings", '"Install" = (not, a, string);\n"Quit" = "Salir";\n')
        app = self.launch(copy.app, KORVANE_AUTHORIZATION="refuse", LANGUAGE="es")
        self.assertEqual(app.find("installButton").get_name(), "Install")
        self.assertEqual(app.find("installQuitButton").get_name(), "Salir")
        table = copy.resource("es.lproj/Localizable.strings")
        self.assertEqual(app.lines(), ['Translation table %s: the value of "Install" is not a string' % table])

    def test_the_background_lies_at_the_windows_origin(self):
        # The artwork's emblem, a blue disc centred 82 points below its top edge and 46 in radius, lies
        # there in the window: the image is drawn upright at the view's origin, at its own size.
        app = self.launch(KORVANE_AUTHORIZATION="refuse")
        x, y, w, h = app.extents(app.window)
        self.assertEqual((w, h), (520, 340))
        shot = app.screenshot()
        data, stride, n = shot.get_pixels(), shot.get_rowstride(), shot.get_n_channels()

        def pixel(px, py):
            o = (y + py) * stride + (x + px) * n
            return tuple(data[o:o + 3])

        r, g, b = pixel(260, 82)
        self.assertTrue(b > 200 and r < 100, (r, g, b))
        for px, py in ((260, 20), (60, 82), (260, 258)):
            self.assertTrue(min(pixel(px, py)) > 200, (px, py, pixel(px, py)))

    def test_missing_images_draw_nothing(self):
        copy = AppCopy()
        self.addCleanup(copy.cleanup)
        for name in ("prefs-about.png", "button-secondary.png", "button-secondary-pressed.png"):
            os.unlink(copy.resource(name))
        app = self.launch(copy.app, KORVANE_AUTHORIZATION="refuse")
        # Once Install has drawn its image, neither the background nor Quit has drawn one: Quit's cap
        # is the window's own plain colour, as beside it.
        def drawn():
            shot = app.screenshot()
            return shot if app.cap_column("installButton", shot) != app.beside("installButton", shot) else None

        shot = wait_for(drawn, what="Install to draw its image")
        quit_cap = app.cap_column("installQuitButton", shot)
        self.assertEqual(quit_cap, app.beside("installQuitButton", shot))
        self.assertEqual(len(set(quit_cap)), 1)
        self.assertEqual(app.find("installQuitButton").get_name(), "Quit")
        app.key("Return")
        app.wait_page(1)
        self.assertLines(app, [AUTHORIZATION_LINE + "-60006"])

    def test_a_missing_or_unstartable_install_tool_shows_the_failed_page(self):
        # An incomplete app: trying again cannot help, so the page offers only Quit.
        copy = AppCopy()
        self.addCleanup(copy.cleanup)
        os.unlink(copy.resource("Plantwell"))
        app = self.launch(copy.app, KORVANE_AUTHORIZATION="grant")
        self.assertTrue(app.press("installButton"))
        app.wait_page(3)
        missing = "The install tool Plantwell is missing from " + copy.resource("").rstrip("/")
        self.assertLines(app, [missing])
        self.assertEqual(app.failure(), (3, "The helper was not installed", INCOMPLETE, missing))
        app.stop()

        # There but not runnable: it does not start.
        copy.write("Plantwell", "#!/bin/sh\nexit 0\n", 0o644)
        app = self.launch(copy.app, KORVANE_AUTHORIZATION="grant")
        self.assertTrue(app.press("installButton"))
        app.wait_page(3)
        why = copy.resource("Plantwell") + ": Permission denied"
        self.assertLines(app, ["The install tool could not be started. Error code: -60031 (%s)" % why])
        self.assertEqual(app.failure(), (3, "The helper was not installed", INCOMPLETE, why))
        self.assertTrue(app.press("failedQuitButton"))
        self.assertEqual(app.wait_exit(), 0)

    def test_names_follow_the_language(self):
        cases = [({"LANGUAGE": "de"}, "Installieren", "Beenden"),
                 ({"LC_MESSAGES": "fr_FR.UTF-8"}, "Installer", "Quitter"),
                 ({"LANG": "es_ES.UTF-8"}, "Instalar", "Salir"),
                 ({"LANG": "ja_JP.UTF-8"}, "インストール", "終了"),
                 ({"LANG": "pt_PT.UTF-8"}, "Instalar", "Sair"),
                 ({"LANG": "pt_BR.UTF-8"}, "Instalar", "Sair"),
                 ({"LANGUAGE": "pt"}, "Instalar", "Sair"),
                 ({"LANGUAGE": "sv:de", "LANG": "fr_FR.UTF-8"}, "Installieren", "Beenden"),
                 ({"LC_ALL": "es_ES.UTF-8", "LANG": "de_DE.UTF-8"}, "Instalar", "Salir")]
        for env, install, quit_ in cases:
            with self.subTest(env=env):
                app = self.launch(KORVANE_AUTHORIZATION="refuse", **env)
                self.assertEqual(app.find("installButton").get_name(), install)
                self.assertEqual(app.find("installQuitButton").get_name(), quit_)
                app.stop()

    def test_the_language_preference_comes_first(self):
        home = tempfile.mkdtemp(prefix="korvane-home-")
        self.addCleanup(shutil.rmtree, home, True)
        domain = os.path.join(home, "Library", "Preferences", "com.dunmere.korvane6.extras.plist")
        os.makedirs(os.path.dirname(domain), mode=0o700)
        for language, install in (("de", "Installieren"), ("pt", "Instalar"), ("pt_BR", "Instalar"), (7, "Installer")):
            with self.subTest(language=language):
                with open(domain, "wb") as f:
                    plistlib.dump({"language": language}, f, fmt=plistlib.FMT_BINARY)
                app = self.launch(KORVANE_AUTHORIZATION="refuse", HOME=home, LANG="fr_FR.UTF-8")
                self.assertEqual(app.find("installButton").get_name(), install)
                app.stop()
                # The first lookup created the store, which records its migrations in the domain.
                with open(domain, "rb") as f:
                    self.assertIn("Migrated_6.0", plistlib.load(f))

    def test_while_the_tool_runs_the_app_cannot_be_closed_or_quit(self):
        copy = AppCopy()
        self.addCleanup(copy.cleanup)
        started, release = os.path.join(copy.base, "started"), os.path.join(copy.base, "release")
        copy.write("Plantwell", "#!/bin/sh\ntouch '%s'\nwhile [ ! -e '%s' ]; do sleep 0.05; done\nexit 0\n"
                   % (started, release), 0o755)
        app = self.launch(copy.app, KORVANE_AUTHORIZATION="grant")
        windows = TopLevels(app.process.pid, "Korvane Helper Setup")
        self.addCleanup(windows.release)
        self.assertTrue(app.press("installButton"))
        wait_for(lambda: os.path.exists(started), what="the install tool to start")
        wait_for(lambda: "sensitive" not in app.states("installQuitButton"), what="Quit to read insensitive")

        # Escape (Quit's key), Quit itself and the window's close button: the app and its window stay.
        app.key("Escape")
        app.press("installQuitButton")
        windows.close()
        time.sleep(0.5)
        self.assertIsNone(app.process.poll())
        self.assertEqual(len(TopLevels(app.process.pid, "Korvane Helper Setup").windows), 1)
        self.assertEqual(app.page(), 0)

        # Once the tool has ended, the done page shows and the app can close.
        open(release, "w").close()
        app.wait_page(2)
        windows.close()
        self.assertEqual(app.wait_exit(), 0)
        self.assertEqual(app.lines(), [])

    def test_the_title_is_translated_and_japanese_breaks_by_its_own_rules(self):
        app = self.launch(KORVANE_AUTHORIZATION="refuse", LANGUAGE="de")
        windows = TopLevels(app.process.pid, None)
        self.addCleanup(windows.release)
        # Besides the window, the toolkit keeps a hidden leader window named after the program.
        titles = {windows.utf8(w, "_NET_WM_NAME") for w in windows.windows} - {"KorvaneSetup"}
        self.assertEqual(titles, {"Korvane Helper einrichten"})
        app.stop()

        app = self.launch(KORVANE_AUTHORIZATION="refuse", LANGUAGE="ja")
        windows = TopLevels(app.process.pid, None)
        self.addCleanup(windows.release)
        titles = {windows.utf8(w, "_NET_WM_NAME") for w in windows.windows} - {"KorvaneSetup"}
        self.assertEqual(titles, {"Korvane Helper セットアップ"})
        # Each page text is laid out in lines that begin only where the text layout's Japanese rules
        # allow a line to break, and the texts say they are Japanese.
        app.stop()

        # Japanese texts on a system whose own language is not: each page text is laid out in lines
        # that begin only where the text layout's rules for Japanese allow, and says it is Japanese.
        copy = AppCopy()
        self.addCleanup(copy.cleanup)
        copy.write("Plantwell", "#!/bin/sh\nexit 0\n", 0o755)
        app = self.launch(copy.app, KORVANE_AUTHORIZATION="grant", LANGUAGE="ja", LANG="en_US.UTF-8")

        def check(accessible_id):
            self.assertEqual(app.find(accessible_id).get_attribute_run(0, True)[0].get("language"), "ja")
            lines = app.lines_of(accessible_id)
            self.assertGreater(len(lines), 1, lines)
            allowed = line_breaks("".join(line for _, line in lines), "ja")
            for start, line in lines[1:]:
                self.assertTrue(allowed[start], "%s: a line begins at %d: %r" % (accessible_id, start, lines))

        check("installText")
        self.assertTrue(app.press("installButton"))
        app.wait_page(2)
        check("doneText")

    def test_a_missing_interface_file_ends_with_a_message(self):
        copy = AppCopy()
        self.addCleanup(copy.cleanup)
        os.unlink(copy.resource("MainMenu.ui"))
        env = {"DISPLAY": os.environ["DISPLAY"], "PATH": "/usr/bin:/bin"}
        r = subprocess.run([copy.app], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertIn("the interface file MainMenu.ui is missing", r.stderr)


if __name__ == "__main__":
    unittest.main()
