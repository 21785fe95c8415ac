"""The daemon's start-up, service and shutdown, with the real programs under a temporary root."""

import os
import re
import signal
import socket
import struct
import sys
import threading
import time
import unittest

from korvane import Daemon, Root, client, frame, rolling_log_text, wait_for, LOG_FOLDER

STARTUP_LINES = [
    "Prepating smc", "Prepating network", "Preparing smart", "Preparing processes", "Preparing battery",
    "Preparing power notifier", "Preparing bandwidth", "Starting network", "Starting processes", "Daemon started",
]


class DaemonCase(unittest.TestCase):
    def setUp(self):
        self.root = Root()
        self.daemons = []

    def tearDown(self):
        for d in self.daemons:
            d.kill()
        self.root.cleanup()

    def start(self, **kw):
        d = Daemon(self.root, **kw)
        self.daemons.append(d)
        return d.wait_ready()


class StartupAndShutdown(DaemonCase):
    def test_startup_lines_in_order_and_sigterm_exits_zero_within_a_second(self):
        daemon = self.start()
        status, seconds = daemon.terminate()
        self.assertEqual(status, 0)
        self.assertLess(seconds, 1.0)
        log = rolling_log_text(self.root)
        positions = [log.find(line) for line in STARTUP_LINES]
        self.assertNotIn(-1, positions, log)
        self.assertEqual(positions, sorted(positions))
        # Each line names its source file, function and line.
        first = next(l for l in log.splitlines() if "Prepating smc" in l)
        self.assertRegex(first, r"KorvaneDaemon\.cpp:\d+")
        self.assertIn("KorvaneDaemon", first)

    def test_standard_error_log_size_rule_and_development_runs(self):
        cases = [
            # (size before, argv0, extra args, file replaced)
            (3145728, None, (), False),
            (3145729, None, (), True),
            (3145729, "/Applications/XCode.app/Contents/KorvaneHelper", (), False),
            (3145729, None, ("-Debug", "xCoDe-session"), False),
        ]
        path = self.root(LOG_FOLDER + "/mas-daemon.log")
        for size, argv0, args, replaced in cases:
            with self.subTest(size=size, argv0=argv0, args=args):
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(b"x" * size)
                daemon = self.start(argv0=argv0, args=args)
                after = os.path.getsize(path)
                with open(path, "rb") as f:
                    head = f.read(16)
                status, _ = daemon.terminate()
                self.assertEqual(status, 0)
                if replaced:
                    self.assertLess(after, size)
                    self.assertNotEqual(head, b"x" * 16)
                else:
                    self.assertGreaterEqual(after, size)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to hand folders to another user")
    def test_a_link_on_the_log_folders_path_is_never_written_through(self):
        # A user who owns part of the root's path points the log folder (or a folder above it) at a
        # folder only root may read, which holds a log file past the size rule and a rolling log.
        # Starting and stopping the daemon deletes, creates and changes nothing there, and its
        # standard error says why. A link that root itself made is not followed either.
        nobody = 65534
        cases = [("a user's root", "/", LOG_FOLDER), ("a user's Library/Logs", "/Library/Logs", "/Library/Logs/Korvane"),
                 ("root's own link", None, LOG_FOLDER)]
        for name, users, link in cases:
            with self.subTest(name):
                root = Root()
                self.addCleanup(root.cleanup)
                secret = Root()
                self.addCleanup(secret.cleanup)
                os.chmod(secret.path, 0o700)
                os.makedirs(secret("/Daemon"))
                with open(secret("/Daemon/mas-daemon.log"), "wb") as f:
                    f.write(b"root's own" * 400000)
                with open(secret("/Daemon/KorvaneHelper.log"), "wb") as f:
                    f.write(b"root's own log\n")
                os.makedirs(os.path.dirname(root(link)), exist_ok=True)
                os.symlink(secret("/Daemon") if link == LOG_FOLDER else secret.path, root(link))
                if users:
                    for folder, folders, files in os.walk(root(users)):
                        for path in [folder] + [os.path.join(folder, n) for n in folders + files]:
                            os.chown(path, nobody, nobody, follow_symlinks=False)

                def listing():
                    entries = {}
                    for folder, _, files in os.walk(secret.path):
                        for path in [folder] + [os.path.join(folder, n) for n in files]:
                            st = os.lstat(path)
                            entries[path] = (st.st_ino, st.st_size, st.st_mtime_ns, st.st_uid)
                    return entries

                before = listing()
                daemon = Daemon(root)
                self.daemons.append(daemon)
                # It serves when its socket folder is its own, and refuses to when the root is a user's.
                self.assertTrue(wait_for(lambda: not daemon.alive() or os.path.exists(root.socket), timeout=10))
                if daemon.alive():
                    client(root, "call", "exists:", check=False)
                    daemon.process.send_signal(signal.SIGTERM)
                _, error = daemon.process.communicate(timeout=10)
                self.assertEqual(listing(), before)
                self.assertIn(b"not safe to use", error)

    def test_second_daemon_exits_1_and_stale_socket_is_replaced(self):
        # A stale socket: bound once, its owner gone.
        os.makedirs(os.path.dirname(self.root.socket), exist_ok=True)
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(self.root.socket)
        stale.close()
        first = self.start()
        second = Daemon(self.root)
        self.daemons.append(second)
        self.assertEqual(second.process.wait(timeout=10), 1)
        self.assertTrue(first.alive())
        self.assertIn("already listening", rolling_log_text(self.root))

    def test_root_too_long_for_a_socket_path_exits_1_with_the_reason(self):
        # The socket path passes the 107 bytes a Unix socket address holds.
        deep = os.path.join(self.root.path, "d" * (110 - len(self.root.socket)))
        os.makedirs(deep)
        long_root = Root.__new__(Root)
        long_root.path = deep
        self.assertGreater(len(long_root.socket), 107)
        daemon = Daemon(long_root)
        self.daemons.append(daemon)
        self.assertEqual(daemon.process.wait(timeout=10), 1)
        self.assertIn("longer than a socket path may be", rolling_log_text(long_root))
        status, _, error = client(long_root, "call", "exists:", check=False)
        self.assertEqual(status, 2)
        self.assertIn("longer than a socket path may be", error)


class Service(DaemonCase):
    def setUp(self):
        super().setUp()
        self.root.admit_client()
        self.daemon = self.start()

    def test_admitted_client_gets_version_and_existence(self):
        _, lines, _ = client(self.root, "call", "version:")
        self.assertEqual(lines, [{"reply": [6.6, 1177]}])
        self.assertIsInstance(lines[0]["reply"][1], int)
        _, lines, _ = client(self.root, "call", "exists:")
        self.assertEqual(lines, [{"reply": [True]}])
        _, lines, _ = client(self.root, "call", "setT2FanConfig:reply:", '{"fan": 1}')
        self.assertEqual(lines, [{"reply": [{"result": 1}]}])

    def test_executable_not_named_is_closed_at_once(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(2)
        s.connect(self.root.socket)
        try:
            s.sendall(frame({"op": "call", "sel": "exists:", "args": [], "seq": 1}))
            data = s.recv(100)
        except (ConnectionResetError, BrokenPipeError):
            data = b""
        self.assertEqual(data, b"")
        s.close()
        # A named client that is not the one required is refused too.
        self.root.write_requirement(["/bin/true"])
        status, _, err = client(self.root, "call", "exists:", check=False)
        self.assertEqual(status, 2, err)
        self.assertTrue(self.daemon.alive())

    def test_requirement_file_that_others_could_write_admits_nobody(self):
        path = self.root.admit_client()
        for mode, admitted in ((0o644, True), (0o664, False), (0o646, False), (0o600, True)):
            with self.subTest(mode=oct(mode)):
                os.chmod(path, mode)
                status, _, err = client(self.root, "call", "exists:", check=False)
                self.assertEqual(status, 0 if admitted else 2, err)
        os.chown(path, 65534, 65534)  # owned by nobody
        status, _, _ = client(self.root, "call", "exists:", check=False)
        self.assertEqual(status, 2)


def deep_binary_plist(depth):
    """A binary property list of `depth` nested arrays, written by hand (no library writes one that deep)."""
    objects = [b"\xa1" + struct.pack(">I", i + 1) for i in range(depth)] + [b"\xa0"]
    body = b"bplist00"
    offsets = []
    for o in objects:
        offsets.append(len(body))
        body += o
    table = len(body)
    body += b"".join(struct.pack(">I", off) for off in offsets)
    body += b"\x00" * 6 + bytes([4, 4]) + struct.pack(">QQQ", len(objects), 0, table)
    return body


class BadInput(DaemonCase):
    def setUp(self):
        super().setUp()
        # The raw clients below run as this Python interpreter, so name it too.
        self.root.write_requirement([os.path.realpath(sys.executable), os.path.join(os.environ.get(
            "KORVANE_BUILD_DIR", ""), "bin", "korvane-client")])
        self.daemon = self.start()

    def raw(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(5)
        s.connect(self.root.socket)
        return s

    def served(self):
        _, lines, _ = client(self.root, "call", "exists:")
        return lines == [{"reply": [True]}]

    def assert_closed(self, s):
        try:
            data = s.recv(1 << 16)
        except ConnectionResetError:
            data = b""
        self.assertEqual(data, b"")

    def test_bad_frames_close_only_that_connection(self):
        # As deep as fits in one message.
        deep_xml = b"<?xml version=\"1.0\"?><plist version=\"1.0\">" + b"<array>" * 60000 + b"</array>" * 60000 + b"</plist>"
        cases = {
            "zero length": b"\x00\x00\x00\x00",
            "2 GiB length": b"\x80\x00\x00\x00" + b"x" * 64,
            "garbage": b"\x00\x00\x00\x10" + os.urandom(16),
            "deep binary": len(deep_binary_plist(100000)).to_bytes(4, "big") + deep_binary_plist(100000),
            "deep xml": len(deep_xml).to_bytes(4, "big") + deep_xml,
            "not a dictionary": frame(["call"]),
            # Cut at the NUL, these would read as a known selector and a known key.
            "selector with a NUL": frame({"op": "call", "sel": "version:\0junk", "args": [], "seq": 1}),
            "key with a NUL": frame({"op": "call", "sel": "sensors:reply:", "seq": 1,
                                     "args": [[{"key": "TC0P\0junk", "name": "CPU"}]]}),
        }
        for name, data in cases.items():
            with self.subTest(name):
                s = self.raw()
                try:
                    s.sendall(data)
                except (ConnectionResetError, BrokenPipeError):
                    pass  # closed while we were still sending: just as good
                self.assert_closed(s)
                s.close()
                self.assertTrue(self.daemon.alive())
                self.assertTrue(self.served())

    def test_calls_that_do_not_fit_are_dropped_and_the_connection_stays(self):
        s = self.raw()
        s.sendall(frame({"op": "call", "sel": "noSuchMethod:", "args": [], "seq": 1}))
        s.sendall(frame({"op": "call", "sel": "startRequestWithKey:interval:", "args": ["1", 2]}))
        s.sendall(frame({"op": "call", "sel": "version:", "args": [1], "seq": 2}))
        s.sendall(frame({"op": "call", "sel": "exists:", "args": [], "seq": 3}))
        header = s.recv(4, socket.MSG_WAITALL)
        body = s.recv(int.from_bytes(header, "big"), socket.MSG_WAITALL)
        import plistlib
        self.assertEqual(plistlib.loads(body), {"op": "reply", "seq": 3, "args": [True]})
        s.close()

    def test_calls_in_flight_on_both_sockets_are_all_answered(self):
        # More calls than the daemon serves at once from one client: the rest wait in the socket.
        # The inspection socket's calls wait on the main queue, where nothing else held the paused
        # connection: from 8 calls on it was torn down with the replies unsent.
        import plistlib
        for path, selector in ((self.root.socket, "exists:"), (self.root("/run/korvane/inspect"), "networkState:")):
            with self.subTest(selector):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.settimeout(10)
                s.connect(path)
                s.sendall(b"".join(frame({"op": "call", "sel": selector, "args": [], "seq": n}) for n in range(1, 17)))
                seqs = []
                for _ in range(16):
                    header = s.recv(4, socket.MSG_WAITALL)
                    self.assertEqual(len(header), 4, seqs)
                    seqs.append(plistlib.loads(s.recv(int.from_bytes(header, "big"), socket.MSG_WAITALL))["seq"])
                self.assertEqual(seqs, list(range(1, 17)))
                s.close()

    def test_client_that_never_reads_is_dropped_and_others_are_served(self):
        s = self.raw()
        s.setblocking(False)
        call = frame({"op": "call", "sel": "version:", "args": [], "seq": 1})
        stop = threading.Event()
        closed = threading.Event()

        def flood():
            pending = b""
            while not stop.is_set():
                try:
                    if not pending:
                        pending = call * 256
                    sent = s.send(pending)
                    pending = pending[sent:]
                except BlockingIOError:
                    time.sleep(0.001)
                except OSError:
                    closed.set()
                    return

        t = threading.Thread(target=flood)
        t.start()
        try:
            latencies = []
            for _ in range(5):
                start = time.monotonic()
                self.assertTrue(self.served())
                latencies.append(time.monotonic() - start)
            self.assertLess(max(latencies), 2.0)
            self.assertTrue(wait_for(closed.is_set, timeout=30), "the flooding client was never dropped")
        finally:
            stop.set()
            t.join()
            s.close()
        self.assertTrue(self.daemon.alive())
        self.assertTrue(self.served())


if __name__ == "__main__":
    unittest.main()
