"""The preference store through korvane-defaults: files, defaults, identity, migrations, damage."""

import concurrent.futures
import glob
import os
import plistlib
import shutil
import stat
import subprocess
import threading
import time
import unittest

import korvane
from preferences_support import BUILTIN_SERIAL, DOMAIN, LEGACY, Home, md5


class PreferencesTestCase(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)


class FreshUserTest(PreferencesTestCase):
    def test_first_lookup_leaves_identity_marks_and_clock_format(self):
        status, lines = self.home.defaults("read", DOMAIN, "language")
        self.assertEqual((status, lines), (1, []))
        stored = self.home.stored()
        self.assertEqual(stored, {
            "_mac_id": md5(BUILTIN_SERIAL),
            "Migrated_6.0": True, "Migrated_6.22": True, "Migrated_6.5": True, "Migrated_6.52": True,
            "FilteringDisks": [],
            "Time_MenubarFormat": [{"format": [["EE", "' '", "hh", ":", "mm"]]}],
        })
        mode = os.stat(self.home.preferences()).st_mode
        self.assertEqual(stat.S_IMODE(mode), 0o600)
        md5sum = subprocess.run(["md5sum"], input=BUILTIN_SERIAL.encode(), capture_output=True).stdout.split()[0]
        self.assertEqual(stored["_mac_id"], md5sum.decode())
        # Nothing else was left behind: no temporary files, no other domains.
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.home.preferences()))),
                         [DOMAIN + ".plist", DOMAIN + ".plist.lock"])

    def test_builtin_defaults(self):
        table = self.home.value("builtin")
        self.assertEqual(len(table), 264)
        cases = [
            ("Notifications-Enabled", True), ("Theme-SeperateStyles", False), ("DropdownTheme", 0),
            ("DropdownTheme-Dark", 3), ("TimerFrequency", 2), ("MenubarGraphOpacity", 0.5),
            ("MenubarGraphOpacity-Dark", 1.0), ("Disks_MenubarGraphActivityWidth", 50.0),
            ("CPU_MenubarGraphWidth", 30), ("StatusItems-Order", [1, 2, 3, 4, 5, 6]),
            ("CPU_MenubarMode", [{"key": "100"}, {"key": "6"}]),
            ("CombinedMenubarDisplayMode", [{"key": 1}, {"key": 2}, {"key": 3}, {"key": 4}]),
            ("CPU_MenubarGraphUser", "0.10 0.58 0.94 1.00"), ("CPU_MenubarGraphSystem", "1.00 0.16 0.16 1.00"),
            ("Network_StatusConnected", "0.43 0.70 0.00 1.00"), ("Battery_ColorGraphCharging", "1 0.498 0 1"),
            ("Disks_MenubarRWReadShadwColor", "1 1 1 0.5"), ("Disks_DropdownOrderDisabled", "unmounted,removable"),
            ("Time_CLockSortCurrentLocationFirst", 1), ("Battery_ColorGraphBluetoothhLow", "1 0 0 1"),
            ("Sensors_TemperatureMode", 1), ("Time_WeekNumberFormat", 0),
            ("Time_DropdownFormat", ["hh", ":", "mm", " ", "a"]),
            ("Time_MenubarFormat", [{"format": [["EE", "' '", "hh", ":", "mm"]]}]),
            ("Weather_Locations", [{"identifier": "-7"}]),
        ]
        for key, expected in cases:
            with self.subTest(key=key):
                self.assertEqual(table[key], expected)
                self.assertIs(type(table[key]), type(expected))
        self.assertEqual([c["city"] for c in table["Time_Cities"]],
                         ["Moon", "Current Location", "New York City", "London", "Paris", "Sydney"])
        self.assertEqual(table["Time_Cities"][4]["state"], "Île-de-France")
        rules = table["Notifications-Items"]
        self.assertEqual([(r["notification-type"], r["rule-type"], r["value"]) for r in rules],
                         [("1", "18", "978332400"), ("1", "17", "1"), ("0", "14", "10"), ("1", "20", "10")])
        other = self.home.value("builtin")
        uuids = [r["uuid"] for r in rules] + [m["uuid"] for m in table["Weather_MenubarMode"]]
        others = [r["uuid"] for r in other["Notifications-Items"]] + [m["uuid"] for m in other["Weather_MenubarMode"]]
        self.assertEqual(len(set(uuids + others)), 12)
        self.assertTrue(all(u == u.upper() and len(u) == 36 for u in uuids))

    def test_defaults_follow_locale_and_model(self):
        desktop = self.home.machine("desktop", model="Macmini9,1")
        cases = [
            ({"LANG": "de_DE.UTF-8"}, ["HH", ":", "mm"], 0, 1, "HH"),
            ({"LANG": "en_US.UTF-8"}, ["hh", ":", "mm", " ", "a"], 1, 0, "hh"),
            ({"LANG": "C"}, ["hh", ":", "mm", " ", "a"], 1, 0, "hh"),
            ({"LANG": "en_US.UTF-8", "LC_TIME": "en_GB.UTF-8", "LC_MEASUREMENT": "en_GB.UTF-8"},
             ["HH", ":", "mm"], 0, 1, "HH"),
            ({"LANG": "de_DE.UTF-8", "LC_ALL": "en_US.UTF-8"}, ["hh", ":", "mm", " ", "a"], 1, 0, "hh"),
        ]
        for extra, dropdown, temperature, week, hour in cases:
            with self.subTest(extra=extra):
                table = self.home.value("builtin", env=self.home.env(**extra))
                self.assertEqual(table["Time_DropdownFormat"], dropdown)
                self.assertEqual(table["Sensors_TemperatureMode"], temperature)
                self.assertEqual(table["Time_WeekNumberFormat"], week)
                self.assertEqual(table["Time_MenubarFormat"][0]["format"][0][2], hour)
        table = self.home.value("builtin", env=self.home.env(KORVANE_MACHINE=desktop))
        self.assertEqual(table["StatusItems-Order"], [1, 2, 3, 4, 5])


class WritesTest(PreferencesTestCase):
    def test_write_is_seen_at_once_by_another_process_typed(self):
        self.assertEqual(self.home.defaults("write", DOMAIN, "CPU_ProcessCount", "9")[0], 0)
        self.assertEqual(self.home.stored()["CPU_ProcessCount"], 9)
        cases = [("integer", 9), ("bool", True), ("double", 9.0), (None, 9)]
        for kind, expected in cases:
            args = ["read"] + (["--as", kind] if kind else []) + [DOMAIN, "CPU_ProcessCount"]
            self.assertEqual(self.home.value(*args), expected)
        self.home.defaults("write", DOMAIN, "CPU_MenubarGraphUser", '"1 0 0 1"', check=0)
        self.assertEqual(self.home.value("read", "--as", "color", DOMAIN, "CPU_MenubarGraphUser"), "1.00 0.00 0.00 1.00")
        self.home.defaults("delete", DOMAIN, "CPU_ProcessCount", check=0)
        self.assertEqual(self.home.value("read", DOMAIN, "CPU_ProcessCount"), 5)  # the default again
        self.assertNotIn("CPU_ProcessCount", self.home.stored())
        # Several keys: those found; another domain through the platform's calls.
        self.assertEqual(self.home.value("read", DOMAIN, "CPU_ProcessCount", "NoSuchKey"), {"CPU_ProcessCount": 5})
        self.home.defaults("write", "com.example.other", "k", '{"a": [1, 2.5, "x"]}', check=0)
        self.assertEqual(self.home.stored("com.example.other"), {"k": {"a": [1, 2.5, "x"]}})
        self.assertEqual(self.home.defaults("read", "com.example.other", "missing")[0], 1)

    def test_refused_domains_and_values(self):
        for args in (["read", "../evil", "k"], ["write", "a/b", "k", "1"], ["write", "x" * 201, "k", "1"]):
            with self.subTest(args=args):
                self.assertEqual(self.home.defaults(*args)[0], 1)
        deep = "[" * 32 + "]" * 32  # one level more inside the domain than a file may hold
        self.assertEqual(self.home.defaults("write", DOMAIN, "Deep", deep)[0], 1)
        self.assertNotIn("Deep", self.home.stored())
        self.assertEqual(self.home.defaults("write", DOMAIN)[0], 2)
        self.assertEqual(self.home.defaults("read", "--as", "colour", DOMAIN, "k")[0], 2)

    def test_concurrent_writers_lose_nothing_while_a_reader_parses(self):
        self.home.defaults("read", DOMAIN, "language")
        path = self.home.preferences()
        stop = threading.Event()
        failures = []
        reads = [0]

        def reader():
            while not stop.is_set():
                try:
                    with open(path, "rb") as f:
                        contents = plistlib.load(f)
                    if not isinstance(contents, dict) or "_mac_id" not in contents:
                        failures.append(contents)
                    reads[0] += 1
                except Exception as error:  # noqa: BLE001 - any failure to parse is the fault
                    failures.append(error)

        def writer(n):
            subprocess.run([korvane.program("korvane-preferences-writer"), DOMAIN, "w%d" % n, "25"],
                           env=self.home.env(), check=True, timeout=120)

        watcher = threading.Thread(target=reader)
        watcher.start()
        try:
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                list(pool.map(writer, range(8)))
        finally:
            stop.set()
            watcher.join()
        self.assertEqual(failures, [])
        self.assertGreater(reads[0], 0)
        stored = self.home.stored()
        self.assertEqual(sorted(k for k in stored if k.startswith("w")),
                         sorted("w%d-%d" % (n, i) for n in range(8) for i in range(25)))
        self.assertEqual(glob.glob(path + ".tmp-*"), [])


class TypedReadsTest(PreferencesTestCase):
    def test_stored_strings_convert_as_the_platforms_strings_do(self):
        # key: (stored value, as bool, as integer, as double). Keys with a default show that a
        # string is converted, not answered with the default; containers still fall back.
        cases = {
            "Notifications-Enabled": ("NO", False, 0, 0.0),              # default YES
            "CPU_ProcessCount": ("12abc", True, 12, 12.0),               # default 5
            "TimerFrequency": ([1, 7], True, 2, 2.0),                     # an array: the default 2
            "MenubarGraphOpacity": ({"a": 1}, True, 0, 0.5),             # a dictionary: the default 0.5
            "s-yes": ("YES", True, 0, 0.0),
            "s-true": ("true", True, 0, 0.0),
            "s-one": ("1", True, 1, 1.0),
            "s-zero": ("0", False, 0, 0.0),
            "s-signed": (" -0012.5e1x", True, -12, -125.0),
            "s-word": ("abc", False, 0, 0.0),
            "s-empty": ("", False, 0, 0.0),
            "s-hex": ("0x1F", False, 0, 0.0),
            "s-huge": ("99999999999999999999", True, 2**63 - 1, 1e20),
        }
        self.home.write_domain(DOMAIN, {key: case[0] for key, case in cases.items()}, fmt=plistlib.FMT_BINARY)
        for column, kind in enumerate(("bool", "integer", "double"), start=1):
            read = self.home.value("read", "--as", kind, DOMAIN, *cases)
            with self.subTest(kind=kind):
                self.assertEqual(read, {key: case[column] for key, case in cases.items()})
                for key in cases:
                    self.assertIs(type(read[key]), type(cases[key][column]), key)


class LimitsTest(PreferencesTestCase):
    def test_a_write_past_what_readers_take_is_refused_and_the_domain_kept(self):
        filler = "x" * (16 * 1024 * 1024 - 64 * 1024)  # a domain just under the 16 MiB a reader takes
        cases = [
            ({"Big": filler}, '"%s"' % ("y" * 100 * 1024), "16777216"),
            ({"Many": [1] * 990_000}, "[%s]" % ",".join(["1"] * 20_000), "more values"),
        ]
        for contents, value, reason in cases:
            with self.subTest(reason=reason):
                contents = dict(contents, CPU_ProcessCount=3)
                self.home.write_domain(DOMAIN, contents, fmt=plistlib.FMT_BINARY)
                self.home.defaults("read", DOMAIN, "language")  # the store's own first writes
                with open(self.home.preferences(), "rb") as f:
                    before = f.read()
                done = subprocess.run([korvane.program("korvane-defaults"), "write", DOMAIN, "More", value],
                                      env=self.home.env(), capture_output=True, timeout=120)
                self.assertEqual(done.returncode, 1)
                self.assertIn("More", done.stderr.decode())
                self.assertIn(reason, done.stderr.decode())
                with open(self.home.preferences(), "rb") as f:
                    self.assertEqual(f.read(), before)
                self.assertEqual(glob.glob(self.home.preferences() + ".*"), [self.home.preferences() + ".lock"])
                self.assertEqual(self.home.value("read", DOMAIN, "CPU_ProcessCount"), 3)


class NotAFileTest(PreferencesTestCase):
    def test_a_fifo_in_place_of_the_domain_or_its_lock_is_answered_at_once(self):
        folder = os.path.dirname(self.home.preferences())
        for fifo in (self.home.preferences(), self.home.preferences() + ".lock"):
            with self.subTest(fifo=os.path.basename(fifo)):
                shutil.rmtree(folder, ignore_errors=True)
                os.makedirs(folder, mode=0o700)
                os.mkfifo(fifo, 0o600)
                start = time.monotonic()
                # A store that opened the FIFO would wait for a writer for ever.
                self.assertEqual(self.home.value("read", DOMAIN, "CPU_ProcessCount", timeout=10), 5)
                done = subprocess.run([korvane.program("korvane-defaults"), "write", DOMAIN, "CPU_ProcessCount", "4"],
                                      env=self.home.env(), capture_output=True, timeout=10)
                elapsed = time.monotonic() - start
                self.assertEqual(done.returncode, 1)
                self.assertIn("not a regular file", done.stderr.decode())
                self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
                self.assertLess(elapsed, 5)


class IdentityTest(PreferencesTestCase):
    def test_another_serial_removes_exactly_the_two_keys(self):
        self.home.defaults("read", DOMAIN, "language")
        for key, value in (("Network_PrimaryInterface", '"en0"'), ("Sensors_MenubarItems", '[{"key": "TC0P"}]'),
                           ("CPU_ProcessCount", "8")):
            self.home.defaults("write", DOMAIN, key, value, check=0)
        before = self.home.stored()
        mtime = os.stat(self.home.preferences()).st_mtime_ns
        self.home.defaults("read", DOMAIN, "language")
        self.assertEqual(os.stat(self.home.preferences()).st_mtime_ns, mtime)  # same machine: nothing written

        other = self.home.machine("other", serial="W80AB123CDEF")
        self.home.defaults("read", DOMAIN, "language", env=self.home.env(KORVANE_MACHINE=other))
        after = self.home.stored()
        self.assertEqual(after["_mac_id"], md5("W80AB123CDEF"))
        expected = dict(before)
        del expected["Network_PrimaryInterface"], expected["Sensors_MenubarItems"]
        expected["_mac_id"] = md5("W80AB123CDEF")
        self.assertEqual(after, expected)


class MigrationTest(PreferencesTestCase):
    LEGACY_SETTINGS = {
        "MenubarGraphOpacity-DarkMode": 0.7,
        "Battery_MebubarModeCharged": "2,1",
        "Battery_MenubarModeCharging": "3",
        "DropdownTheme": 1,
        "TimerFrequency": 1,
        "Time_Cities": [{"identifier": "5128581", "city": "New York City"}],
        "Time_MenubarFormat": ["HH", ":", "mm"],
        "Sensors_MenubarItems": ["TC0P", "F0Ac"],
        "Disks_DropdownShowNetwork": False,
        "Disks_DropdownShowUnmounted": False,
        "Disks_DropdownDisplayMode": 3,
        "Battery_Notifications": [{"style": 1, "type": 0, "level": 15}, "not a rule", {"style": 0, "type": 2}],
        "CPU_ProcessCount": 7,
        "CPU_MenubarMode": "100,6",
        "Sensors_MenubarTextBold": True,
        "updateCheckerEnabled": True,
        "FanControl_DefaultSet": 1,
    }

    def write_legacy(self, **changes):
        settings = dict(self.LEGACY_SETTINGS, **changes)
        self.home.write_domain(LEGACY, settings, fmt=plistlib.FMT_BINARY)
        self.home.write_domain("com.dunmere.korvanestatus", {"StatusItem-1": True, "Order": [3, 1]})
        with open(self.home.preferences(LEGACY), "rb") as f:
            return f.read()

    def test_version_five_settings_are_renamed_converted_and_copied_once(self):
        legacy_bytes = self.write_legacy()
        self.home.defaults("read", DOMAIN, "language")
        stored = self.home.stored()
        self.assertEqual(stored["MenubarGraphOpacity-Dark"], 0.7)
        self.assertNotIn("MenubarGraphOpacity-DarkMode", stored)
        modes = stored["Battery_MenubarModeCharged"]
        self.assertEqual([m["key"] for m in modes], ["2", "1"])
        self.assertEqual(stored["DropdownTheme"], "3")
        self.assertEqual(stored["TimerFrequency"], 2)
        self.assertEqual([c["identifier"] for c in stored["Time_Cities"]], ["-6", "-7", "5128581"])
        self.assertEqual(stored["Time_MenubarFormat"], [{"format": [["HH", ":", "mm"]]}])
        self.assertEqual(stored["Sensors_MenubarItems"], [{"key": "TC0P"}, {"key": "F0Ac"}])
        self.assertEqual(stored["Disks_DropdownOrderDisabled"], "network,unmounted")
        self.assertEqual(stored["Disks_DropdownActivityDisplayMode"], 2)
        rules = stored["Notifications-Items"]
        self.assertEqual([(r["notification-type"], r["rule-type"], r.get("value")) for r in rules],
                         [("0", "20", 15), ("1", "12", None)])
        self.assertTrue(all(r["enabled"] is True and len(r["uuid"]) == 36 for r in rules))
        self.assertEqual([m["key"] for m in stored["CPU_MenubarMode"]], ["100", "6"])
        # Not-charging mode copied from the charging one after both were converted.
        self.assertEqual(stored["Battery_MenubarModeNotCharging"], stored["Battery_MenubarModeCharging"])
        self.assertEqual(stored["Sensors_StackedMenubarFontStyle"], 2)
        for key in ("updateCheckerEnabled", "FanControl_DefaultSet", "Battery_Notifications",
                    "Disks_DropdownShowNetwork", "Disks_DropdownDisplayMode"):
            self.assertNotIn(key, stored)
        self.assertEqual(self.home.stored("com.dunmere.korvane.status"), {"StatusItem-1": True, "Order": [3, 1]})
        with open(self.home.preferences(LEGACY), "rb") as f:
            self.assertEqual(f.read(), legacy_bytes)

        # A copied key deleted afterwards stays deleted.
        self.home.defaults("delete", DOMAIN, "CPU_ProcessCount", check=0)
        self.home.defaults("read", DOMAIN, "language")
        self.assertNotIn("CPU_ProcessCount", self.home.stored())

    def test_launcher_off_hides_every_dropdown_section_button(self):
        self.write_legacy(DropdownShowLauncher=False)
        self.home.defaults("read", DOMAIN, "language")
        stored = self.home.stored()
        for section in ("Battery", "CPU", "Disks", "Memory", "Network", "Sensors"):
            self.assertEqual(stored[section + "_DropdownOrderDisabled"], "buttons")

    def test_values_of_the_wrong_kind_are_left_out(self):
        self.write_legacy(TimerFrequency="fast", Time_Cities="Paris", Sensors_MenubarItems=5,
                          Time_MenubarFormat="HH:mm", Disks_DropdownDisplayMode="3")
        self.home.defaults("read", DOMAIN, "language")
        stored = self.home.stored()
        for key in ("TimerFrequency", "Time_Cities", "Sensors_MenubarItems", "Disks_DropdownActivityDisplayMode"):
            self.assertNotIn(key, stored)
        self.assertEqual(stored["Time_MenubarFormat"], [{"format": [["EE", "' '", "hh", ":", "mm"]]}])

    def test_simultaneous_first_creations_copy_once(self):
        self.write_legacy()
        with concurrent.futures.ThreadPoolExecutor(6) as pool:
            statuses = list(pool.map(lambda _: self.home.defaults("read", DOMAIN, "language")[0], range(6)))
        self.assertEqual(statuses, [1] * 6)
        stored = self.home.stored()
        self.assertEqual(len(stored["Notifications-Items"]), 2)
        self.assertEqual(len(stored["CPU_MenubarMode"]), 2)


class DamagedFileTest(PreferencesTestCase):
    def test_damaged_file_reads_defaults_and_is_kept_aside(self):
        folder = os.path.dirname(self.home.preferences())
        os.makedirs(folder, mode=0o700)
        damaged = b"\x00garbage that is not a property list"
        with open(self.home.preferences(), "wb") as f:
            f.write(damaged)
        self.assertEqual(self.home.value("read", DOMAIN, "CPU_ProcessCount"), 5)
        aside = glob.glob(self.home.preferences() + ".damaged-*")
        self.assertEqual(len(aside), 1)
        with open(aside[0], "rb") as f:
            self.assertEqual(f.read(), damaged)
        self.assertEqual(self.home.stored()["_mac_id"], md5(BUILTIN_SERIAL))

    def test_set_aside_files_are_never_replaced_and_each_is_named_in_the_log(self):
        # A domain grown past what readers take (17 MB) is set aside by the next write; that write's
        # file is then damaged too and set aside by the write after it, most often in the same
        # second. Earlier set-asides of that second (left here for the next 60 seconds) stay too.
        domain = "org.example.settings"
        path = self.home.preferences(domain)
        folder = os.path.dirname(path)
        os.makedirs(folder, mode=0o700)
        now = int(time.time())
        earlier = {}
        for second in range(now, now + 60):
            earlier["%s.damaged-%d" % (path, second)] = b"set aside at %d" % second
        for name, contents in earlier.items():
            with open(name, "wb") as f:
                f.write(contents)
        large = b"<?xml version" + b"x" * (17 * 1024 * 1024)
        damaged = [(large, "more than the 16777216"), (b"not a plist\n", "not a readable property list"),
                   (plistlib.dumps([1, 2]), "not a dictionary")]
        for contents, why in damaged:
            with open(path, "wb") as f:
                f.write(contents)
            run = subprocess.run([korvane.program("korvane-defaults"), "write", domain, "Key", "1"], env=self.home.env(),
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            lines = [line for line in run.stderr.decode().splitlines() if "set aside" in line]
            self.assertEqual(len(lines), 1, run.stderr)
            self.assertIn(path + " is set aside as " + os.path.basename(path) + ".damaged-", lines[0])
            self.assertIn(why, lines[0])
        # Every damaged file is kept whole, under a name of its own, and nothing earlier was replaced.
        kept = {}
        for name in glob.glob(path + ".damaged-*"):
            with open(name, "rb") as f:
                kept[name] = f.read()
        for name, contents in earlier.items():
            self.assertEqual(kept.pop(name), contents)
        self.assertEqual(sorted(kept.values()), sorted(c for c, _ in damaged))
        with open(path, "rb") as f:
            self.assertEqual(plistlib.load(f), {"Key": 1})

    def test_unreadable_file_is_never_overwritten(self):
        folder = os.path.dirname(self.home.preferences())
        os.makedirs(folder, mode=0o700)
        target = os.path.join(self.home.path, "elsewhere.plist")
        with open(target, "wb") as f:
            plistlib.dump({"CPU_ProcessCount": 3}, f)
        os.symlink(target, self.home.preferences())
        self.assertEqual(self.home.value("read", DOMAIN, "CPU_ProcessCount"), 5)
        self.assertEqual(self.home.defaults("write", DOMAIN, "CPU_ProcessCount", "4")[0], 1)
        self.assertTrue(os.path.islink(self.home.preferences()))
        with open(target, "rb") as f:
            self.assertEqual(plistlib.load(f), {"CPU_ProcessCount": 3})


if __name__ == "__main__":
    unittest.main()
