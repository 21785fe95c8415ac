"""Pushed process lists: their schedule, their shapes, and which client receives what (the real daemon
under a temporary root)."""

import math
import os
import re
import socket
import subprocess
import sys
import time
import unittest

from korvane import Daemon, Root, WireClient, Workload, entry_for, frame, program, rolling_log_text, wait_for

MiB = 1 << 20


class ProcessCase(unittest.TestCase):
    def setUp(self):
        self.root = Root()
        self.root.write_requirement([os.path.realpath(sys.executable), program("korvane-client")])
        self.daemon = Daemon(self.root).wait_ready()
        self.clients = []
        self.workloads = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        for w in self.workloads:
            w.stop()
        self.daemon.kill()
        self.root.cleanup()

    def client(self):
        c = WireClient(self.root)
        c.call("exists:")  # admitted and served
        self.clients.append(c)
        return c

    def workload(self):
        w = Workload()
        self.workloads.append(w)
        return w


def arrivals(client, kind, since):
    return [t - since for t, _ in client.pushes_of(kind, since)]


def live_pids():
    return {int(n) for n in os.listdir("/proc") if n.isdigit()}


def resident_mib_of_rank(rank):
    """The resident size of the rank-th largest process of the machine now (1 = the largest), 0 when
    there are fewer."""
    sizes = []
    for pid in live_pids():
        try:
            with open("/proc/%d/statm" % pid) as f:
                sizes.append(int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / MiB)
        except (OSError, ValueError, IndexError):
            pass
    sizes.sort(reverse=True)
    return sizes[rank - 1] if len(sizes) >= rank else 0


class Schedule(ProcessCase):
    def test_a_start_pushes_at_once_then_after_0_6_s_then_every_2_s_and_each_start_restarts(self):
        quiet = self.client()
        a = self.client()
        t0 = time.monotonic()
        a.start(1)
        time.sleep(5.2)
        times = arrivals(a, "1", t0)
        # The lists of the last pass, then the immediate pass, then 0.6 s later, then every 2 s.
        self.assertEqual(len(times), 5, times)
        # At once means the time one pass takes, which on a loaded two-core machine nears 0.3 s; the
        # 2-s timer would come far later.
        self.assertLess(times[1], 0.5, times)
        self.assertGreater(times[2], 0.55, times)
        self.assertLess(times[2], 0.95, times)
        for earlier, later in zip(times[2:], times[3:]):
            self.assertAlmostEqual(later - earlier, 2.0, delta=0.3, msg=times)

        # A further start restarts the schedule, for every kind the client holds.
        t1 = time.monotonic()
        a.start(2)
        # The timer may fire up to its leeway (0.2 s) late, each time: wait for the third pass.
        a.wait_pushes(lambda p: sum(1 for t, q in p if t > t1 and q["type"] == "1") >= 3, timeout=6)
        a.wait_pushes(lambda p: sum(1 for t, q in p if t > t1 and q["type"] == "2") >= 4, timeout=2)
        cpu = arrivals(a, "1", t1)[:3]
        memory = [t for t in arrivals(a, "2", t1) if t < cpu[-1] + 0.5]  # the next pass is 2 s later
        self.assertEqual(len(cpu), 3, cpu)
        self.assertEqual(len(memory), 4, memory)  # the start's own list comes first
        self.assertLess(max(cpu[0], memory[1]), 0.5)
        self.assertAlmostEqual(cpu[1], 0.6, delta=0.3)
        # Each arrival carries its pass's own time and the timer's leeway: on a loaded machine the
        # third lands up to half a second late, still far from where the old schedule would put it.
        self.assertAlmostEqual(cpu[2], 2.6, delta=0.5)

        # A client that asks for nothing receives nothing.
        self.assertEqual(quiet.pushes, [])


class Shapes(ProcessCase):
    def test_each_kind_has_exactly_its_keys_its_order_and_its_length(self):
        a = self.client()
        for key in (1, 2, 4, 16):
            a.start(key)
        time.sleep(2.8)  # a regular pass after the last start
        # Processes come and go all the time on a busy machine: the energy list is compared with the
        # processes alive both before and after the pass that built it.
        before = live_pids()
        mark = time.monotonic()
        pushes = a.wait_pushes(lambda p: sum(1 for t, q in p if t > mark and q["type"] == "16") >= 2, timeout=6)
        after = live_pids()
        latest = {}
        for _, payload in pushes:
            latest[payload["type"]] = payload
        self.assertEqual(set(latest), {"1", "2", "4", "16"})

        figure = re.compile(r"^\d+\.\d\d$")
        whole = re.compile(r"^\d+$")
        shapes = {
            "1": {"processes": {"key", "name", "c"}},
            "2": {"processes": {"key", "name", "m"}, "processes-footprint": {"key", "name", "m"}},
            "4": {"read": {"key", "name", "r", "w"}, "write": {"key", "name", "r", "w"}},
            "16": {"processes": {"key", "name", "score", "bundle"}},
        }
        ranked_by = {("1", "processes"): "c", ("2", "processes"): "m", ("2", "processes-footprint"): "m",
                     ("4", "read"): "r", ("4", "write"): "w", ("16", "processes"): "score"}
        for kind, lists in shapes.items():
            payload = latest[kind]
            self.assertEqual(set(payload), {"type", *lists}, kind)
            for name, keys in lists.items():
                entries = payload[name]
                self.assertTrue(entries, (kind, name))
                for e in entries:
                    self.assertEqual(set(e), keys, (kind, name, e))
                    self.assertTrue(whole.match(e["key"]), e)
                    self.assertIsInstance(e["name"], str)
                for key in keys & {"c", "score"}:
                    self.assertTrue(all(figure.match(e[key]) for e in entries), (kind, name))
                if "m" in keys:
                    self.assertTrue(all(whole.match(e["m"]) for e in entries), (kind, name))
                for key in keys & {"r", "w"}:
                    self.assertTrue(all(isinstance(e[key], float) and e[key] >= 0 for e in entries))
                values = [float(e[ranked_by[(kind, name)]]) for e in entries]
                self.assertEqual(values, sorted(values, reverse=True), (kind, name))
                if kind != "16":
                    self.assertLessEqual(len(entries), 20)
        for e in latest["16"]["processes"]:
            self.assertEqual(e["bundle"], "")

        # The energy list names every process there is: each one that lived through the pass, and
        # beside them only processes that lived for a moment within it (a pid taken over by a new
        # process in between may count as missing).
        listed = {int(e["key"]) for e in latest["16"]["processes"]}
        self.assertIn(1, listed)
        self.assertIn(self.daemon.process.pid, listed)
        self.assertLessEqual(len((before & after) - listed), 2, (before & after) - listed)
        self.assertLess(len(listed - (before | after)), max(5, len(after) // 10), listed - (before | after))


class Clients(ProcessCase):
    def test_each_client_receives_its_kinds_and_the_collector_measures_for_their_union(self):
        # The workload must rank among the 20 largest by memory however busy the machine is (compilers
        # of a parallel build grow by hundreds of MiB): it starts well above the largest process of the
        # moment.
        base = max(256, 64 * math.ceil((resident_mib_of_rank(1) + 512) / 64))
        work = self.workload()
        work.command("touch %d" % base)
        a = self.client()
        b = self.client()
        n = self.client()
        started = time.monotonic()
        a.start(2)
        for key in (1, 2, 4):
            b.start(key)
        n.start(8)

        def memory_of_workload(payload):
            e = entry_for(payload["processes"], work.pid)
            self.assertIsNotNone(e, "the workload is not among the 20 largest")
            return int(e["m"]) / MiB

        def next_memory(client, after):
            pushes = client.wait_pushes(lambda p: any(t > after and q["type"] == "2" for t, q in p), timeout=5)
            return memory_of_workload(next(q for t, q in pushes if t > after and q["type"] == "2"))

        # B's start first brings the lists of the last pass, which measured no memory; the passes
        # after it do. Under load these pushes can arrive well after the requests went out.
        time.sleep(2.5)
        pushes = b.wait_pushes(lambda p: sum(1 for t, q in p if t > started and q["type"] == "2") >= 3, timeout=5)
        measured = [q for t, q in pushes if t > started and q["type"] == "2"][-1]
        self.assertGreater(memory_of_workload(measured), base - 6)

        # A leaves; B still holds the memory bit, so memory is still measured.
        a.close()
        self.clients.remove(a)
        work.command("touch 64")
        mark = time.monotonic()
        b.wait_pushes(lambda p: sum(1 for t, q in p if t > mark and q["type"] == "2") >= 1, timeout=5)
        self.assertAlmostEqual(next_memory(b, mark), base + 64, delta=8)

        # B lets the bit go: no client holds it, and memory is no longer measured...
        b.stop(2)
        b.call("exists:")
        work.command("touch 64")
        time.sleep(2.5)
        # ...so B's next start first gets the figure of the last pass that measured memory, then the
        # immediate pass measures again.
        mark = time.monotonic()
        b.start(2)
        pushes = b.wait_pushes(lambda p: sum(1 for t, q in p if t > mark and q["type"] == "2") >= 2, timeout=5)
        first, second = [q for t, q in pushes if t > mark and q["type"] == "2"][:2]
        self.assertAlmostEqual(memory_of_workload(first), base + 64, delta=8)
        self.assertAlmostEqual(memory_of_workload(second), base + 128, delta=8)

        time.sleep(0.3)
        kinds = lambda c: {q["type"] for _, q in c.pushes}
        self.assertEqual(kinds(a), {"2"})
        self.assertEqual(kinds(b), {"1", "2", "4"})
        # A client holding only the network bit receives network lists, after each pass.
        self.assertEqual(kinds(n), {"8"})
        self.assertEqual(set(n.pushes[-1][1]), {"type", "download", "upload"})
        self.assertGreaterEqual(len(n.pushes), 5)


def cpu_seconds(pid):
    """User plus system CPU time of a process, every thread."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Forms(ProcessCase):
    def test_clients_with_the_same_flag_get_the_same_lists_and_each_flag_its_own_form(self):
        grouped = [self.client(), self.client()]
        flat = [self.client(), self.client()]
        for c in grouped:
            c.send("enableHierachy")
        for c in grouped + flat:
            c.start(16)
        time.sleep(2.8)  # a regular pass after the starts
        mark = time.monotonic()
        for c in grouped + flat:
            c.wait_pushes(lambda p: sum(1 for t, q in p if t > mark and q["type"] == "16") >= 2, timeout=8)
        # The lists of one pass: each client's push nearest in time to one of them.
        when = grouped[0].pushes_of("16", mark)[1][0]
        lists = [min(c.pushes_of("16", mark), key=lambda push: abs(push[0] - when))[1]["processes"]
                 for c in grouped + flat]
        tree_a, tree_b, flat_a, flat_b = lists
        self.assertEqual(tree_a, tree_b)
        self.assertEqual(flat_a, flat_b)
        # The energy list names every process: flat, each by itself; grouped, only the roots, each with
        # the score of its whole subtree.
        flat_scores = {e["key"]: float(e["score"]) for e in flat_a}
        self.assertLess(len(tree_a), len(flat_a))
        for e in tree_a:
            self.assertIn(e["key"], flat_scores)
            self.assertGreaterEqual(float(e["score"]), flat_scores[e["key"]] - 0.01, e)
        total = lambda scores: sum(scores)
        self.assertLessEqual(total(float(e["score"]) for e in tree_a),
                             total(flat_scores.values()) + 0.01 * len(flat_a) + 0.01)


class Load(ProcessCase):
    def test_a_client_that_stops_reading_is_dropped_without_delaying_the_others(self):
        reader = self.client()
        reader.start(1)
        # A client that asks for every process list again and again and reads nothing: each start
        # queues the lists at once, and the outgoing cap is soon reached.
        stalled = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(self.root.socket)
        try:
            start = frame({"op": "call", "sel": "startRequestWithKey:interval:", "args": [1 | 2 | 4 | 16, 2]})
            mark = time.monotonic()
            stalled.sendall(start * 600)
            self.assertTrue(wait_for(lambda: "it stopped reading" in rolling_log_text(self.root), timeout=20),
                            "the stalled client was not dropped")
            # Meanwhile the reader was answered and pushed to as usual.
            asked = time.monotonic()
            self.assertEqual(reader.call("exists:"), [True])
            self.assertLess(time.monotonic() - asked, 1.0)
            reader.wait_pushes(lambda p: sum(1 for t, q in p if t > asked) >= 2, timeout=6)
            times = [t for t, _ in reader.pushes_of("1", mark)]
            gaps = [b - a for a, b in zip(times, times[1:])]
            self.assertLess(max(gaps), 2.6, gaps)
            # The stalled client's connection was closed: what was written before ends in end-of-file, or
            # in a reset where our own requests were still unread.
            stalled.settimeout(10)
            try:
                while stalled.recv(1 << 16):
                    pass
            except ConnectionResetError:
                pass
        finally:
            stalled.close()

    def test_a_burst_of_start_requests_costs_little_more_than_a_quiet_spell(self):
        # Extra sleeping processes make a pass cost enough to be measured well in clock ticks.
        sleepers = [subprocess.Popen(["sleep", "300"]) for _ in range(1000)]
        try:
            a = self.client()
            a.start(1)
            time.sleep(3)
            spell = 10.0
            before = cpu_seconds(self.daemon.process.pid)
            time.sleep(spell)
            quiet = cpu_seconds(self.daemon.process.pid) - before

            mark = time.monotonic()
            before = cpu_seconds(self.daemon.process.pid)
            a.sock.sendall(frame({"op": "call", "sel": "startRequestWithKey:interval:", "args": [1, 2]}) * 300)
            # Each start has its list at once, from the last pass.
            a.wait_pushes(lambda p: sum(1 for t, q in p if t > mark) >= 300, timeout=10)
            time.sleep(max(0.0, spell - (time.monotonic() - mark)))
            burst = cpu_seconds(self.daemon.process.pid) - before
            # A pass read from the kernel's task iterator costs a few clock ticks at most, so the quiet
            # spell may read one tick: ten ticks of slack still tell coalesced starts from 300 passes.
            self.assertLessEqual(burst, 3 * quiet + 0.1, (burst, quiet))
            # The passes go on as scheduled afterwards.
            later = time.monotonic()
            a.wait_pushes(lambda p: sum(1 for t, q in p if t > later) >= 2, timeout=6)
        finally:
            for s in sleepers:
                s.kill()
            for s in sleepers:
                s.wait(timeout=10)


if __name__ == "__main__":
    unittest.main()
