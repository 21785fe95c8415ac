"""The daemon's writes of the network preferences (setNetworkSet:): what it refuses leaves the folder
as it was, and what it writes keeps the file's format and everything the call does not change."""

import datetime
import os
import plistlib
import sys
import unittest

import korvane

PREFERENCES = "/Library/Preferences/SystemConfiguration/preferences.plist"
PYTHON = os.path.realpath(sys.executable)
SETS = {"HOME": {"UserDefinedName": "Home"}, "WORK": {"UserDefinedName": "Work"}}


class NetworkSetTest(unittest.TestCase):
    def start(self, contents, fmt):
        root = korvane.Root()
        self.addCleanup(root.cleanup)
        path = root(PREFERENCES)
        os.makedirs(os.path.dirname(path))
        with open(path, "wb") as f:
            plistlib.dump(contents, f, fmt=fmt, sort_keys=False)
        root.write_requirement([PYTHON])
        daemon = korvane.Daemon(root).wait_ready()
        self.addCleanup(daemon.kill)
        client = korvane.WireClient(root)
        self.addCleanup(client.close)
        return path, client

    def set_network_set(self, client, identifier):
        client.send("setNetworkSet:", identifier)
        client.call("version:")  # calls of one connection run in order: the set is written by now

    def test_refused_identifiers_leave_the_folder_untouched(self):
        path, client = self.start({"Sets": SETS, "CurrentSet": "/Sets/HOME"}, plistlib.FMT_BINARY)
        with open(path, "rb") as f:
            before = f.read()
        for identifier in ("NOWHERE", "Sets", "../WORK", "WORK/..", "", "WORK\n"):
            self.set_network_set(client, identifier)
        self.assertEqual(os.listdir(os.path.dirname(path)), ["preferences.plist"])
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_a_file_keeps_its_format_and_every_value_the_call_does_not_change(self):
        # About 3 MB in the binary format: services whose names hold control characters, dates with
        # fractions of a second, integers, reals and data; the XML file holds what XML can.
        created = datetime.datetime(2024, 5, 1, 12, 0, 0, 123456)

        def services(count, control):
            return {("S%05d" % i) + control: {
                "UserDefinedName": "Service%s %d" % (control, i), "Order": i, "Ratio": i / 7,
                "Created": created + datetime.timedelta(seconds=i, microseconds=i if control else -123456),
                "Blob": i.to_bytes(4, "big") * 10} for i in range(count)}

        cases = [(plistlib.FMT_BINARY, b"bplist00", services(24000, "\x01\x1f")), (plistlib.FMT_XML, b"<?xml", services(50, ""))]
        for fmt, magic, network_services in cases:
            with self.subTest(fmt=magic):
                contents = {"NetworkServices": network_services, "Sets": SETS, "CurrentSet": "/Sets/HOME", "Other": [1, 2.5, "x"]}
                path, client = self.start(contents, fmt)
                with open(path, "rb") as f:
                    before = f.read()
                self.set_network_set(client, "WORK")
                with open(path, "rb") as f:
                    after = f.read()
                self.assertTrue(after.startswith(magic))
                expected = dict(plistlib.loads(before), CurrentSet="/Sets/WORK")
                self.assertEqual(plistlib.loads(after), expected)
                if fmt == plistlib.FMT_BINARY:
                    self.assertGreater(len(before), 3_000_000)
                    self.assertLess(abs(len(after) - len(before)), 64)
                    self.assertEqual(plistlib.loads(after)["NetworkServices"]["S00007\x01\x1f"]["Created"].microsecond, 123463)
                # The daemon reads what it wrote: the set changes back.
                self.set_network_set(client, "HOME")
                with open(path, "rb") as f:
                    again = f.read()
                self.assertTrue(again.startswith(magic))
                self.assertEqual(plistlib.loads(again), dict(expected, CurrentSet="/Sets/HOME"))
                self.assertEqual(sorted(os.listdir(os.path.dirname(path))), ["preferences.plist", "preferences.plist.lock"])
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o644)

if __name__ == "__main__":
    unittest.main()
