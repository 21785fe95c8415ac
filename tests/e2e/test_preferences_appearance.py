"""Appearance and contrast from the desktop's settings and the preference files, through korvane-defaults."""

import json
import os
import select
import subprocess
import time
import unittest

import korvane
from preferences_support import DOMAIN, Home


class AppearanceTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        # GSettings in a key file of this user's own, which `gsettings` writes too.
        self.home.extra["GSETTINGS_BACKEND"] = "keyfile"

    def gsettings(self, *args):
        subprocess.run(["gsettings", *args], env=self.home.env(), check=True, timeout=30)

    def appearance(self, **env):
        return self.home.value("appearance", env=self.home.env(**env))

    def test_desktop_settings_decide_appearance_and_contrast(self):
        self.assertEqual(self.appearance(),
                         {"dark": False, "increaseContrast": False, "transparent": True, "DropdownTheme": 0})
        self.gsettings("set", "org.gnome.desktop.interface", "color-scheme", "prefer-dark")
        self.gsettings("set", "org.gnome.desktop.a11y.interface", "high-contrast", "true")
        self.assertEqual(self.appearance(),
                         {"dark": True, "increaseContrast": True, "transparent": True, "DropdownTheme": 3})
        # A key without a colour draws white on a dark menu bar (and says it is absent).
        self.assertEqual(self.home.defaults("read", "--as", "color", DOMAIN, "NoColour"), (1, ["1.00 1.00 1.00 1.00"]))

        # The preference files win where they hold the setting; reduced transparency is theirs alone.
        self.home.write_domain("com.apple.universalaccess", {"increaseContrast": False, "reduceTransparency": True})
        self.assertEqual(self.appearance(),
                         {"dark": True, "increaseContrast": False, "transparent": False, "DropdownTheme": 3})

    def test_before_the_dark_interface_the_global_domain_decides(self):
        old = self.home.machine("old", os_version="10.13.6")
        self.gsettings("set", "org.gnome.desktop.interface", "color-scheme", "prefer-dark")
        cases = [({"AppleInterfaceStyle": "DARK"}, True), ({"AppleInterfaceStyle": "Light"}, False),
                 ({"AppleInterfaceStyle": 1}, False), ({}, True)]  # no setting in the file: the desktop's
        for globals_, dark in cases:
            with self.subTest(globals_=globals_):
                self.home.write_domain(".GlobalPreferences", globals_)
                self.assertEqual(self.appearance(KORVANE_MACHINE=old)["dark"], dark)
        # A program that asks for the light system appearance follows the files too.
        self.home.write_domain(".GlobalPreferences", {"NSRequiresAquaSystemAppearance": 1, "AppleInterfaceStyle": "Light"})
        self.assertFalse(self.appearance()["dark"])

    def test_a_change_is_announced_once_within_a_second(self):
        watcher = subprocess.Popen([korvane.program("korvane-defaults"), "appearance", "--watch", "8"],
                                   env=self.home.env(), stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: watcher.poll() is None and watcher.kill())
        first = json.loads(watcher.stdout.readline())
        self.assertFalse(first["dark"])
        changed = time.monotonic()
        self.gsettings("set", "org.gnome.desktop.interface", "color-scheme", "prefer-dark")
        line = watcher.stdout.readline()
        self.assertLess(time.monotonic() - changed, 1.5)
        self.assertEqual(json.loads(line)["DropdownTheme"], 3)
        # The second look, five seconds on, finds nothing new and says nothing.
        rest, _ = watcher.communicate(timeout=30)
        self.assertEqual(rest, b"")
        self.assertEqual(watcher.returncode, 0)


class PortalTest(unittest.TestCase):
    """The desktop portal on a private session bus decides before GSettings, and its changes are heard."""

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.home.extra["GSETTINGS_BACKEND"] = "keyfile"
        socket = os.path.join(self.home.runtime, "test-bus")
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                     "--address=unix:path=" + socket], stdout=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.bus.stdout.close)
        self.addCleanup(self.stop, self.bus)
        self.home.extra["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().decode().strip()

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.terminate()
            process.wait(timeout=10)

    def portal(self, *args):
        portal = subprocess.Popen(["/usr/bin/python3", os.path.join(korvane.SOURCE_DIR, "tests", "support",
                                                                    "desktop_portal.py"), *args],
                                  env=self.home.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(portal.stdout.close)
        self.addCleanup(self.stop, portal)
        self.assertEqual(portal.stdout.readline(), b"ready\n")
        return portal

    def gsettings(self, *args):
        subprocess.run(["gsettings", *args], env=self.home.env(), check=True, timeout=30)

    def appearance(self):
        return self.home.value("appearance")

    def test_the_portal_answers_before_gsettings(self):
        # GSettings says dark and high contrast; the portal says otherwise and wins.
        self.gsettings("set", "org.gnome.desktop.interface", "color-scheme", "prefer-dark")
        self.gsettings("set", "org.gnome.desktop.a11y.interface", "high-contrast", "true")
        cases = [
            ("light portal", ["color-scheme=0", "contrast=0"], False, False),
            ("dark portal", ["color-scheme=1", "contrast=1"], True, True),
            ("no preference is light", ["color-scheme=2", "contrast=0"], False, False),
            ("an older portal with Read only", ["--read-only", "color-scheme=1", "contrast=1"], True, True),
            # A portal without the contrast key: GSettings answers that one.
            ("contrast from GSettings", ["color-scheme=0"], False, True),
        ]
        for name, args, dark, contrast in cases:
            with self.subTest(name):
                portal = self.portal(*args)
                found = self.appearance()
                self.assertEqual((found["dark"], found["increaseContrast"]), (dark, contrast))
                self.assertEqual(found["DropdownTheme"], 3 if dark else 0)
                self.stop(portal)

    def test_a_portal_that_never_answers_costs_half_a_second_a_question(self):
        self.gsettings("set", "org.gnome.desktop.interface", "color-scheme", "prefer-dark")
        self.portal("--silent")
        started = time.monotonic()
        found = self.appearance()
        took = time.monotonic() - started
        self.assertTrue(found["dark"])  # GSettings, once the portal's half second has passed
        self.assertGreaterEqual(took, 0.5)
        self.assertLess(took, 15)

    def test_portal_changes_are_announced(self):
        portal = self.portal("color-scheme=0", "contrast=0")
        watcher = subprocess.Popen([korvane.program("korvane-defaults"), "appearance", "--watch", "8"],
                                   env=self.home.env(), stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: watcher.poll() is None and watcher.kill())
        self.assertFalse(json.loads(watcher.stdout.readline())["dark"])
        changed = time.monotonic()
        portal.stdin.write(b"color-scheme 1\n")
        portal.stdin.flush()
        line = json.loads(watcher.stdout.readline())
        self.assertLess(time.monotonic() - changed, 1.5)
        self.assertEqual((line["dark"], line["DropdownTheme"]), (True, 3))
        # A contrast change is announced at once, whatever it changed.
        portal.stdin.write(b"contrast 1\n")
        portal.stdin.flush()
        self.assertTrue(json.loads(watcher.stdout.readline())["increaseContrast"])
        rest, _ = watcher.communicate(timeout=30)
        self.assertEqual(rest, b"")


if __name__ == "__main__":
    unittest.main()
