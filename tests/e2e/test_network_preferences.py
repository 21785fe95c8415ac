"""The daemon's writes of the network preferences (setNetworkSet:): what it refuses leaves the folder
as it was, and what it writes keeps the file's format and everything the call does not change."""

import ctypes
import datetime
import fcntl
import os
import plistlib
import select
import signal
import struct
import sys
import time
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


IN_CREATE = 0x100


class Inotify:
    """Creations in one folder, as the kernel reports them."""

    def __init__(self, folder):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
        assert self.fd >= 0
        assert self.libc.inotify_add_watch(self.fd, folder.encode(), IN_CREATE) >= 0

    def wait_for_name(self, accept, timeout):
        """Waits (bounded) until a name that `accept` takes is created; answers it, or None."""
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            if not select.select([self.fd], [], [], left)[0]:
                break
            data = os.read(self.fd, 65536)
            while data:
                length = struct.unpack_from("iIII", data)[3]
                name = data[16:16 + length].split(b"\0", 1)[0].decode()
                data = data[16 + length:]
                if accept(name):
                    return name
        return None

    def close(self):
        os.close(self.fd)


def temporary(name):
    return name.startswith("preferences.plist.tmp-")


class NetworkSetRaces(unittest.TestCase):
    def start(self, contents):
        self.root = korvane.Root()
        self.addCleanup(self.root.cleanup)
        self.path = self.root(PREFERENCES)
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        with open(self.path, "wb") as f:
            plistlib.dump(contents, f, fmt=plistlib.FMT_BINARY)
        self.root.write_requirement([PYTHON])
        daemon = korvane.Daemon(self.root).wait_ready()
        self.addCleanup(daemon.kill)
        return daemon

    def client(self):
        client = korvane.WireClient(self.root)
        self.addCleanup(client.close)
        return client

    def current_set(self):
        with open(self.path, "rb") as f:
            return plistlib.load(f)["CurrentSet"]

    def test_a_request_for_no_set_does_not_take_the_place_of_another_clients_good_one(self):
        # One switch is under way (held at the preferences' lock by another writer); meanwhile user
        # A asks for WORK and user B, a moment later, for a set that does not exist. A's set is
        # made current once the lock is let go; B's is refused.
        self.start({"Sets": SETS, "CurrentSet": "/Sets/HOME"})
        lock = os.open(self.path + ".lock", os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, lock)
        fcntl.flock(lock, fcntl.LOCK_EX)
        inode = os.fstat(lock).st_ino
        first, a, b = self.client(), self.client(), self.client()
        first.send("setNetworkSet:", "HOME")

        def switch_waits_on_lock():
            with open("/proc/locks") as f:
                return any(line.split()[1] == "->" and line.split()[6].endswith(":%d" % inode) for line in f)
        self.assertTrue(korvane.wait_for(switch_waits_on_lock, timeout=10))
        a.send("setNetworkSet:", "WORK")
        # Only orders the two users' requests as they came; what is asserted holds in either order.
        time.sleep(0.3)
        b.send("setNetworkSet:", "NOWHERE")
        # B is refused as its call arrives (a daemon that refused it only when it ran would say so later).
        korvane.wait_for(lambda: "no network set has the identifier NOWHERE" in korvane.rolling_log_text(self.root), timeout=3)
        fcntl.flock(lock, fcntl.LOCK_UN)
        a.call("version:")  # A's calls run in order: its switch has run by now
        b.call("version:")
        self.assertEqual(self.current_set(), "/Sets/WORK")

    def test_a_stop_during_a_switch_leaves_the_file_whole_and_no_temporary_file(self):
        # The administrator stops the daemon while it writes a client's switch of a large file
        # (about 3.5 MB): the daemon is frozen the moment its temporary file appears and stopped.
        services = {"S%05d" % i: {"UserDefinedName": "Service %d" % i, "Blob": b"x" * 40} for i in range(42000)}
        staged = 0
        for trial in range(3):
            daemon = self.start({"Sets": SETS, "CurrentSet": "/Sets/HOME", "NetworkServices": services})
            watch = Inotify(os.path.dirname(self.path))
            self.addCleanup(watch.close)
            self.client().send("setNetworkSet:", "WORK")
            name = watch.wait_for_name(temporary, timeout=20)
            self.assertIsNotNone(name)
            daemon.process.send_signal(signal.SIGSTOP)
            staged += os.path.exists(os.path.join(os.path.dirname(self.path), name))
            daemon.process.send_signal(signal.SIGTERM)
            daemon.process.send_signal(signal.SIGCONT)
            self.assertEqual(daemon.process.wait(timeout=10), 0)
            self.assertEqual([n for n in os.listdir(os.path.dirname(self.path)) if temporary(n)], [])
            with open(self.path, "rb") as f:
                contents = plistlib.load(f)
            self.assertIn(contents["CurrentSet"], ("/Sets/HOME", "/Sets/WORK"))
            self.assertEqual(len(contents["NetworkServices"]), len(services))
            if staged:
                break
        self.assertTrue(staged, "the daemon never stopped while its temporary file existed")

    def test_a_start_removes_what_a_killed_switch_left_and_nothing_else(self):
        # A daemon killed (SIGKILL, a power cut) while writing a switch left its temporary file;
        # beside it stand files that are not the daemon's to remove.
        root = korvane.Root()
        self.addCleanup(root.cleanup)
        folder = os.path.dirname(root(PREFERENCES))
        os.makedirs(folder)
        with open(root(PREFERENCES), "wb") as f:
            plistlib.dump({"Sets": SETS, "CurrentSet": "/Sets/HOME"}, f, fmt=plistlib.FMT_BINARY)
        elsewhere = root("/elsewhere")
        with open(elsewhere, "wb") as f:
            f.write(b"not the daemon's")
        files = {"preferences.plist.tmp-Ab12Cd": 0, "preferences.plist.tmp-zz99YY": 0,  # left by killed switches
                 "preferences.plist.tmp-Ab12C": 0, "preferences.plist.backup": 0,          # not the daemon's names
                 "preferences.plist.tmp-Qq11Ww": 65534}                                     # another user's file
        for name, owner in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(b"partial")
            os.chown(os.path.join(folder, name), owner, owner)
        os.symlink(elsewhere, os.path.join(folder, "preferences.plist.tmp-Link00"))
        open(root(PREFERENCES) + ".lock", "wb").close()
        root.write_requirement([PYTHON])
        daemon = korvane.Daemon(root).wait_ready()
        self.addCleanup(daemon.kill)
        self.assertEqual(sorted(os.listdir(folder)),
                         ["preferences.plist", "preferences.plist.backup", "preferences.plist.lock",
                          "preferences.plist.tmp-Ab12C", "preferences.plist.tmp-Link00", "preferences.plist.tmp-Qq11Ww"])
        with open(elsewhere, "rb") as f:
            self.assertEqual(f.read(), b"not the daemon's")
        self.assertIn("Removed 2 temporary files of the network preferences", korvane.rolling_log_text(root))


if __name__ == "__main__":
    unittest.main()
