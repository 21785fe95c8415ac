"""Finding the main app, and opening a section of its preferences, through korvane-defaults."""

import os
import plistlib
import re
import select
import subprocess
import time
import unittest

import korvane
from preferences_support import Home

IDENTIFIER = "com.dunmere.korvane"


class AppTestCase(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)

    def bundle(self, folder, name, identifier=IDENTIFIER, build="100", version="6.1", executable=None, fifo=False):
        path = os.path.join(folder, name)
        os.makedirs(os.path.join(path, "Contents", "MacOS"), exist_ok=True)
        info = {"CFBundleIdentifier": identifier, "CFBundleVersion": build, "CFBundleShortVersionString": version}
        if executable:
            info["CFBundleExecutable"] = "Korvane"
            os.symlink(executable, os.path.join(path, "Contents", "MacOS", "Korvane"))
        if fifo:  # opening it for reading would wait for a writer
            os.mkfifo(os.path.join(path, "Contents", "Info.plist"))
            return path
        with open(os.path.join(path, "Contents", "Info.plist"), "wb") as f:
            plistlib.dump(info, f)
        return path


class LocationTest(AppTestCase):
    def test_location_cases(self):
        apps = self.home.root("/Applications")
        user_apps = os.path.join(self.home.path, "Applications")
        fallback = os.path.join(apps, "Korvane.app")

        def reset():
            for folder in (apps, user_apps):
                subprocess.run(["rm", "-rf", folder], check=True)
                os.makedirs(folder)

        def nested(depth):
            return os.path.join(apps, *["level%d" % i for i in range(depth)])

        cases = [
            ("no copy anywhere", [], None, fallback),
            ("Korvane.app wins a tie found first", [(apps, "Korvane.app", {}), (user_apps, "Korvane Beta.app", {})],
             "A/Korvane.app", "A/Korvane.app"),
            ("Korvane.app wins a tie found later", [(apps, "Korvane Beta.app", {}), (user_apps, "Korvane.app", {})],
             "U/Korvane.app", "U/Korvane.app"),
            ("other names: the first stays", [(apps, "Korvane One.app", {}), (user_apps, "Korvane Two.app", {})],
             "A/Korvane One.app", "A/Korvane One.app"),
            ("the higher build wins", [(apps, "Korvane.app", {}), (user_apps, "Korvane Two.app", {"build": "101"})],
             "U/Korvane Two.app", "U/Korvane Two.app"),
            ("version 5.2 is current, not true", [(apps, "Korvane.app", {"version": "5.2"})], None, "A/Korvane.app"),
            ("version 3.9 is neither", [(apps, "Korvane.app", {"version": "3.9"})], None, fallback),
            ("another identifier is not ours", [(apps, "Korvane.app", {"identifier": "com.example"})], None, fallback),
            ("a name not starting with Korvane", [(apps, "Monitor.app", {})], None, fallback),
            ("Subvault is never searched", [(os.path.join(apps, "Subvault"), "Korvane.app", {})], None, fallback),
            ("five folders deep is found", [(nested(5), "Korvane.app", {})], "A/%s/Korvane.app" % "/".join(
                "level%d" % i for i in range(5)), None),
            ("six folders deep is not", [(nested(6), "Korvane.app", {})], None, fallback),
            ("an Info.plist that is a FIFO is passed over", [(apps, "Korvane.app", {"fifo": True}),
                                                              (user_apps, "Korvane Two.app", {})],
             "U/Korvane Two.app", "U/Korvane Two.app"),
        ]
        for name, copies, expected_true, expected_current in cases:
            with self.subTest(name):
                reset()
                for folder, bundle_name, options in copies:
                    self.bundle(folder, bundle_name, **options)
                found = self.home.value("app-location")
                expand = lambda p: None if p is None else p.replace("A/", apps + "/", 1).replace("U/", user_apps + "/", 1)
                self.assertEqual(found["true"], expand(expected_true))
                self.assertEqual(found["current"], expand(expected_current) if expected_current else expand(expected_true))

    def test_links_neither_loop_nor_multiply_the_search(self):
        apps = self.home.root("/Applications")
        os.makedirs(os.path.join(apps, "Tools"))
        self.bundle(os.path.join(apps, "Tools"), "Korvane.app")
        os.symlink(apps, os.path.join(apps, "Tools", "back"))
        os.symlink(os.path.join(apps, "Tools"), os.path.join(apps, "again"))
        self.assertEqual(self.home.value("app-location")["true"], os.path.join(apps, "Tools", "Korvane.app"))


class OpenSectionTest(AppTestCase):
    def setUp(self):
        super().setUp()
        socket = os.path.join(self.home.runtime, "test-bus")
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                     "--address=unix:path=" + socket], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        self.addCleanup(self.bus.stdout.close)
        self.addCleanup(self.stop, self.bus)
        self.address = self.bus.stdout.readline().decode().strip()
        self.log = os.path.join(self.home.path, "launches.txt")
        self.home.extra.update({"DBUS_SESSION_BUS_ADDRESS": self.address, "KORVANE_TEST_APP_LOG": self.log,
                                "KORVANE_TEST_APP_SECONDS": "15"})
        # The section's notification, and the main app taking its bus name.
        self.monitor = subprocess.Popen(["dbus-monitor", "--address", self.address,
                                         "type='signal',interface='com.dunmere.korvane.Notification'",
                                         "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
                                         "arg0='%s'" % IDENTIFIER],
                                        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.addCleanup(self.monitor.stdout.close)
        self.addCleanup(self.stop, self.monitor)
        self.seen = b""
        self.sync()  # the monitor watches from here on
        self.seen = b""
        self.bundle(self.home.root("/Applications"), "Korvane.app", executable=korvane.program("korvane-test-app"))

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.terminate()
            process.wait(timeout=10)

    def sync(self):
        """Sends a marker, again every half second, until the monitor prints one. The bus hands a
        monitor what it routes in order, so every signal sent before that marker has been printed."""
        deadline = time.monotonic() + 20
        sent = []
        shown = lambda: any(b"member=%s\n" % name.encode() in self.seen for name in sent)
        while not shown():
            self.assertLess(time.monotonic(), deadline, "the monitor never showed a marker")
            self.markers = getattr(self, "markers", 0) + 1
            sent.append("Marker%d" % self.markers)
            subprocess.run(["dbus-send", "--bus=" + self.address, "--type=signal", "/",
                            "com.dunmere.korvane.Notification." + sent[-1]], check=True)
            resend = time.monotonic() + 0.5
            while not shown() and time.monotonic() < resend:
                if select.select([self.monitor.stdout], [], [], max(0, resend - time.monotonic()))[0]:
                    chunk = os.read(self.monitor.stdout.fileno(), 65536)
                    self.assertTrue(chunk, "the monitor ended")
                    self.seen += chunk

    def signals(self):
        """What the monitor saw: (time, member, string arguments) for each signal."""
        self.sync()
        self.stop(self.monitor)
        found = []
        for block in re.split(r"\n(?=\S)", (self.seen + self.monitor.stdout.read()).decode()):
            head = re.match(r"signal time=([\d.]+) .*member=(\w+)", block)
            if head:
                found.append((float(head.group(1)), head.group(2), re.findall(r'string "([^"]*)"', block)))
        return found

    def posted(self, signals=None):
        return [strings[0] for _, member, strings in signals or self.signals() if member == "Posted"]

    def launches(self):
        if not os.path.exists(self.log):
            return 0
        with open(self.log) as f:
            return len(f.read().splitlines())

    def open_section(self, section, **env):
        started = time.monotonic()
        status, _ = self.home.defaults("open-section", str(section), env=self.home.env(**env))
        self.assertEqual(status, 0)
        return time.monotonic() - started

    def test_launches_waits_until_finished_then_posts(self):
        took = self.open_section(1, KORVANE_TEST_APP_DELAY="1")
        self.assertGreater(took, 1.2)  # the launch's second, then 200 ms
        self.assertEqual(self.launches(), 1)
        signals = self.signals()
        self.assertEqual(self.posted(signals), ["Korvane-Open-CPU"])
        # About 200 ms pass between the app taking its name and the notification (the exact figures,
        # in virtual time, are the unit test's; here the monitor's clock may lag under load).
        taken = [when for when, member, strings in signals if member == "NameOwnerChanged" and strings[2]]
        posted = [when for when, member, _ in signals if member == "Posted"]
        self.assertEqual(len(taken), 1)
        self.assertGreater(posted[0] - taken[0], 0.1)
        self.assertLess(posted[0] - taken[0], 3.0)

    def test_running_app_is_not_launched_again(self):
        app = subprocess.Popen([korvane.program("korvane-test-app")], env=self.home.env())
        self.addCleanup(self.stop, app)
        for _ in range(50):
            if self.launches() and subprocess.run(["dbus-send", "--bus=" + self.address, "--print-reply",
                                                   "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus.NameHasOwner", "string:" + IDENTIFIER],
                                                  capture_output=True).stdout.decode().find("true") >= 0:
                break
            time.sleep(0.1)
        took = self.open_section(9)
        self.assertLess(took, 5)
        self.assertEqual(self.launches(), 1)
        self.assertEqual(self.posted(), ["Korvane-Open-Weather"])

    def test_section_without_notification_posts_nothing(self):
        self.open_section(8)
        self.assertEqual(self.launches(), 1)
        self.assertEqual(self.posted(), [])


if __name__ == "__main__":
    unittest.main()
