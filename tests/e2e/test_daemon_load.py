"""Clients that try to hurt the others: heavy frames, heavy calls left behind, floods of start
requests at shutdown, and replies larger than the outgoing cap."""

import os
import socket
import struct
import sys
import threading
import time
import unittest

from korvane import Daemon, Root, frame, rolling_log_text, wait_for

PYTHON = os.path.realpath(sys.executable)


def shared_reference_call(selector, count, seq=1, padding=0):
    """A binary property-list call whose one argument is an array of `count` references to one sensor
    configuration: small on the wire, large once decoded; `padding` bytes of data ride along in the
    envelope."""
    def string(s):
        b = s.encode()
        return (bytes([0x50 | len(b)]) if len(b) < 15 else b"\x5f\x10" + bytes([len(b)])) + b

    def array(refs):
        n = len(refs)
        return (bytes([0xA0 | n]) if n < 15 else b"\xaf\x12" + struct.pack(">I", n)) + bytes(refs)

    def data(n):
        return (bytes([0x40 | n]) if n < 15 else b"\x4f\x12" + struct.pack(">I", n)) + b"\0" * n

    objects = [
        b"\xd5" + bytes([1, 2, 3, 4, 15]) + bytes([5, 6, 7, 8, 16]),   # the envelope
        string("op"), string("sel"), string("seq"), string("args"),
        string("call"), string(selector), b"\x10" + bytes([seq]),
        array([9]),                                                      # args
        array([10] * count),                                             # the configurations
        b"\xd2" + bytes([11, 12]) + bytes([13, 14]),                     # one configuration
        string("key"), string("name"), string("TC0P"), string("CPU"),
        string("pad"), data(padding),
    ]
    body = b"bplist00"
    offsets = []
    for o in objects:
        offsets.append(len(body))
        body += o
    table = len(body)
    body += b"".join(struct.pack(">I", off) for off in offsets)
    body += b"\x00" * 6 + bytes([4, 1]) + struct.pack(">QQQ", len(objects), 0, table)
    return len(body).to_bytes(4, "big") + body


def read_message(s):
    header = s.recv(4, socket.MSG_WAITALL)
    if len(header) < 4:
        return None
    return s.recv(int.from_bytes(header, "big"), socket.MSG_WAITALL)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def resident_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        line = next(l for l in f if l.startswith("VmRSS:"))
    return int(line.split()[1]) * 1024


class Load(unittest.TestCase):
    def setUp(self):
        self.root = Root()
        self.addCleanup(self.root.cleanup)
        self.root.write_requirement([PYTHON])
        self.daemon = Daemon(self.root).wait_ready()
        self.addCleanup(self.daemon.kill)

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10)
        s.connect(self.root.socket)
        return s

    def version_latencies(self, count):
        latencies = []
        with self.connect() as s:
            for seq in range(count):
                start = time.monotonic()
                s.sendall(frame({"op": "call", "sel": "version:", "args": [], "seq": seq}))
                self.assertIsNotNone(read_message(s))
                latencies.append(time.monotonic() - start)
        return sorted(latencies)

    def test_a_heavy_frame_delays_only_its_sender(self):
        # About 990 KB on the wire, nearly a million values once decoded.
        heavy = shared_reference_call("sensors:reply:", 190000, padding=800000)
        stop = threading.Event()
        sent = []

        def flood():
            with self.connect() as s:
                while not stop.is_set():
                    s.sendall(heavy)
                    sent.append(1)

        # The light client's 99th percentile stays under 50 ms; what the machine itself adds at that
        # percentile, measured alone first, is allowed on top, so that other work on a busy machine
        # does not count against the daemon. A heavy frame decoded in the way would cost the light
        # client the whole decode (0.6 s); an allocator lock shared with the decode cost it 60-240 ms.
        alone = self.version_latencies(300)
        t = threading.Thread(target=flood)
        t.start()
        try:
            self.assertTrue(wait_for(lambda: len(sent) >= 2, timeout=10))
            latencies = self.version_latencies(300)
        finally:
            stop.set()
            t.join()
        p99 = lambda values: values[int(len(values) * 0.99)]
        self.assertLess(latencies[len(latencies) // 2], 0.050, latencies[-10:])
        self.assertLess(p99(latencies), 0.050 + p99(alone), (latencies[-10:], alone[-10:]))
        self.assertIn("more than 4096", rolling_log_text(self.root))

    def test_calls_left_behind_by_clients_that_hung_up_cost_little(self):
        # Each client sends calls that would take seconds (the largest configuration lists that are
        # taken, and one that is not), then hangs up at once.
        pid = self.daemon.process.pid
        taken = shared_reference_call("sensors:reply:", 4096)
        too_long = shared_reference_call("sensors:reply:", 100000)
        before = cpu_seconds(pid)
        for _ in range(100):
            with self.connect() as s:
                s.sendall(taken * 4 + too_long)
        latencies = self.version_latencies(20)
        self.assertLess(latencies[-1], 2.0)
        time.sleep(1)
        self.assertLess(cpu_seconds(pid) - before, 10.0)
        self.assertTrue(self.daemon.alive())

    def test_resident_memory_comes_back_after_a_burst_of_heavy_frames(self):
        pid = self.daemon.process.pid
        self.version_latencies(5)
        start = resident_bytes(pid)
        heavy = shared_reference_call("sensors:reply:", 190000, padding=800000)

        def burst():
            with self.connect() as s:
                s.settimeout(120)
                s.sendall(heavy)
                s.sendall(frame({"op": "call", "sel": "exists:", "args": [], "seq": 2}))
                read_message(s)

        threads = [threading.Thread(target=burst) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertTrue(wait_for(lambda: resident_bytes(pid) < start + (40 << 20), timeout=10),
                        (start, resident_bytes(pid)))

    def test_sigterm_ends_the_daemon_within_2_s_under_a_flood_of_start_requests(self):
        stop = threading.Event()
        sockets = [self.connect() for _ in range(20)]

        def drain(s):
            try:
                while s.recv(1 << 20):
                    pass
            except OSError:
                pass

        def flood(s):
            calls = b"".join(frame({"op": "call", "sel": "startRequestWithKey:interval:", "args": [key, 2]})
                             for key in (1, 2, 4, 16, 128))
            try:
                while not stop.is_set():
                    s.sendall(calls)
            except OSError:
                pass

        threads = [threading.Thread(target=f, args=(s,)) for s in sockets for f in (drain, flood)]
        for t in threads:
            t.start()
        try:
            time.sleep(3)
            status, seconds = self.daemon.terminate(timeout=30)
        finally:
            stop.set()
            for s in sockets:
                s.close()
            for t in threads:
                t.join()
        self.assertEqual(status, 0)
        self.assertLess(seconds, 2.0)


if __name__ == "__main__":
    unittest.main()
