"""Clients that flood the daemon with the network actions that block (a network set made current syncs
files under a lock; a configuration refresh waits on the system bus) or with calls it drops: the other
clients are answered as on an idle daemon, and what the flooders leave behind when they hang up is not
run."""

import os
import plistlib
import re
import subprocess
import sys
import time
import unittest

import korvane
from korvane import Daemon, Root, frame, rolling_log_text, wait_for
from test_bandwidth import PREFERENCES, FakeServices, system_dbus_available
from test_daemon_load import read_message

PYTHON = os.path.realpath(sys.executable)

# Opens COUNT connections to the service and writes one-way calls into all of them as fast as the
# daemon takes them, until killed; never reads. Prints "ready" once every connection is open.
FLOOD = r"""
import plistlib, selectors, socket, sys
path, count, selector = sys.argv[1], int(sys.argv[2]), sys.argv[3]
arguments = sys.argv[4:]

def frame(payload):
    body = plistlib.dumps(payload, fmt=plistlib.FMT_BINARY)
    return len(body).to_bytes(4, "big") + body

batch = b"".join(frame({"op": "call", "sel": selector, "args": [a] if a != "-" else []}) for a in arguments) * 32
sel = selectors.DefaultSelector()
for _ in range(count):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.setblocking(False)
    sel.register(s, selectors.EVENT_WRITE, [b""])
print("ready", flush=True)
while True:
    for key, _ in sel.select():
        pending = key.data[0] or batch
        try:
            key.data[0] = pending[key.fileobj.send(pending):]
        except BlockingIOError:
            key.data[0] = pending
"""


class Flood:
    def __init__(self, root, count, selector, *arguments):
        self.process = subprocess.Popen([PYTHON, "-c", FLOOD, root.socket, str(count), selector, *arguments],
                                        stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline().strip() == "ready"

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()


def median(values):
    return values[len(values) // 2]


def p99(values):
    return values[int(len(values) * 0.99)]


class ServiceUnderFlood(unittest.TestCase):
    def start_daemon(self, env_extra=None):
        self.root = Root()
        self.addCleanup(self.root.cleanup)
        self.root.write_requirement([PYTHON])
        os.makedirs(os.path.dirname(self.root(PREFERENCES)), exist_ok=True)
        with open(self.root(PREFERENCES), "wb") as f:
            plistlib.dump({"Sets": {"HOME": {"UserDefinedName": "Home"}, "WORK": {"UserDefinedName": "Work"}},
                           "CurrentSet": "/Sets/HOME"}, f)
        self.daemon = Daemon(self.root, env=self.root.env(**(env_extra or {}))).wait_ready()
        self.addCleanup(self.daemon.kill)

    def version_latencies(self, count=300):
        client = korvane.WireClient(self.root)
        try:
            latencies = []
            for _ in range(count):
                start = time.monotonic()
                self.assertEqual(client.call("version:"), [6.6, 1177])
                latencies.append(time.monotonic() - start)
            return sorted(latencies)
        finally:
            client.close()

    def assert_served_as_alone(self, alone, loaded):
        # The margins hold on top of what this machine shows with no flood at all, so that a busy
        # machine does not count against the daemon. Before, the flooders held every worker thread:
        # medians of 0.2-4.5 s.
        self.assertLess(median(loaded), 0.020 + median(alone), (loaded[-10:], alone[-10:]))
        self.assertLess(p99(loaded), 0.100 + p99(alone), (loaded[-10:], alone[-10:]))

    def current_set(self):
        with open(self.root(PREFERENCES), "rb") as f:
            return plistlib.load(f)["CurrentSet"]

    def test_sixteen_clients_switching_network_sets_do_not_hold_up_another(self):
        self.start_daemon()
        alone = self.version_latencies()
        flood = Flood(self.root, 16, "setNetworkSet:", "WORK", "HOME")
        self.addCleanup(flood.stop)
        time.sleep(1)
        loaded = self.version_latencies()
        flood.stop()
        self.assert_served_as_alone(alone, loaded)
        # The file went through the flood whole, and a client's own calls still run in its order:
        # the reply to a later call comes once its set is current.
        client = korvane.WireClient(self.root)
        self.addCleanup(client.close)
        for wanted in ("/Sets/WORK", "/Sets/HOME"):
            client.send("setNetworkSet:", wanted.rsplit("/", 1)[1])
            client.call("version:")
            self.assertEqual(self.current_set(), wanted)
        # The flooders' calls were taken, not dropped: no count of dropped calls for them.
        time.sleep(1)
        self.assertNotIn("further calls", rolling_log_text(self.root))

    @unittest.skipUnless(system_dbus_available(), "needs dbus-daemon and python3-dbus")
    def test_eight_clients_refreshing_against_a_slow_bus_do_not_hold_up_another(self):
        folder = Root()
        self.addCleanup(folder.cleanup)
        services = FakeServices(folder("/bus"), "networkd", delay=0.9)
        self.addCleanup(services.close)
        self.start_daemon({"DBUS_SYSTEM_BUS_ADDRESS": services.bus.address})
        alone = self.version_latencies()
        flood = Flood(self.root, 8, "refreshDHCP:", "lo")
        self.addCleanup(flood.stop)
        self.assertTrue(wait_for(lambda: services.calls(), timeout=5))
        started = time.monotonic()
        loaded = self.version_latencies()
        self.assert_served_as_alone(alone, loaded)
        # One refresh at a time, each answering every request that waited for it.
        time.sleep(max(0.0, 2.0 - (time.monotonic() - started)))
        refreshes = len(services.calls())
        self.assertLessEqual(refreshes, (time.monotonic() - started) / 0.9 + 3, refreshes)
        # What the flooders left behind goes with them: at most the refresh that was running when
        # they hung up ends, and nothing more reaches the bus. Before, such calls kept running for
        # tens of seconds.
        flood.stop()
        time.sleep(1.5)
        after_hang_up = len(services.calls())
        time.sleep(2)
        self.assertEqual(len(services.calls()), after_hang_up)
        self.assertTrue(all(c == {"method": "ReconfigureLink", "index": 1} for c in services.calls()))

    def test_a_flood_of_dropped_calls_leaves_the_earlier_log_lines(self):
        self.start_daemon()
        # A refusal first: a client that the requirement does not name.
        korvane.client(self.root, "call", "version:", check=False)
        self.assertTrue(wait_for(lambda: "Refused a client" in rolling_log_text(self.root), timeout=5))
        # 200,000 calls of a selector the daemon does not know, then one it answers.
        client = korvane.WireClient(self.root)
        bad = frame({"op": "call", "sel": "noSuchCall:", "args": []})
        client.sock.sendall(bad * 200000)
        self.assertEqual(client.call("version:", timeout=120), [6.6, 1177])
        client.close()

        def accounted():
            # Every dropped call is in the log: a line of its own, or counted in a line of counts.
            text = rolling_log_text(self.root)
            counted = sum(int(n) for n in re.findall(r"Dropped (\d+) further calls", text))
            return text.count("Dropped a call of unknown selector") + counted

        self.assertTrue(wait_for(lambda: accounted() == 200000, timeout=10), accounted())
        text = rolling_log_text(self.root)
        self.assertIn("Refused a client", text)
        self.assertLessEqual(text.count("Dropped a call of unknown selector"), 20)


if __name__ == "__main__":
    unittest.main()
