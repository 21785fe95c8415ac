"""Process figures of the real daemon against what ps, pidstat and /proc say about the same processes;
process names by pid; the process tree."""

import os
import signal
import statistics
import subprocess
import threading
import time
import unittest

from korvane import entry_for
from test_process_push import MiB, ProcessCase


def pidstat_cpu(pid, seconds, count):
    """pidstat's %CPU of a process over `count` intervals of `seconds` (all cores: two busy cores read 200)."""
    out = subprocess.run(["pidstat", "-u", "-p", str(pid), str(seconds), str(count)], capture_output=True,
                         text=True, env=dict(os.environ, LC_ALL="C"), timeout=seconds * count + 10).stdout
    header, values = None, []
    for line in out.splitlines():
        words = line.split()
        if "%CPU" in words:
            header = words
        elif header and len(words) == len(header) and words[0] != "Average:" and words[header.index("PID")] == str(pid):
            values.append(float(words[header.index("%CPU")]))
    return values


class CpuTimeSampler:
    """What the kernel says a process used: its user and system time from /proc, read every 20 ms in a
    thread of its own, so that its share of a core can be had over any interval since the start."""

    def __init__(self, pid):
        self.pid, self.samples, self.running = pid, [], True
        self.tick = os.sysconf("SC_CLK_TCK")
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                with open("/proc/%d/stat" % self.pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                return
            self.samples.append((time.monotonic(), int(fields[11]) + int(fields[12])))
            time.sleep(0.02)

    def stop(self):
        self.running = False
        self.thread.join(timeout=5)

    def share(self, start, end):
        """Percent of one core over [start, end], from the samples nearest to either end."""
        def at(t):
            return min(self.samples, key=lambda sample: abs(sample[0] - t))
        (t0, c0), (t1, c1) = at(start), at(end)
        return 100.0 * (c1 - c0) / self.tick / (t1 - t0)


def process_state(pid):
    """The state letter of a process, from its status file (which, unlike stat, never waits on a
    process stuck in exec); None once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            return next((line.split()[1] for line in f if line.startswith("State:")), None)
    except OSError:
        return None


def child_of(pid, timeout=5):
    """The pid of the first child of a process, once it has one (its task's children file, which
    waits on no other process, as a walk of every process's stat file by pgrep would)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                children = f.read().split()
            if children:
                return int(children[0])
        except OSError:
            pass
        time.sleep(0.01)
    raise AssertionError("pid %d started no child within %s s" % (pid, timeout))


def proc_write_bytes(pid):
    with open("/proc/%d/io" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("write_bytes:"))


class Figures(ProcessCase):
    def test_cpu_of_two_spinning_threads_agrees_with_pidstat(self):
        work = self.workload()
        work.command("spin 2")
        a = self.client()
        a.start(1)
        time.sleep(0.8)  # past the immediate passes
        # pidstat's intervals start with a pass, so that each of its windows is one of ours: on a
        # machine busy with other work the share the spinner gets changes from second to second, and
        # windows a second apart would disagree for that reason alone.
        since = time.monotonic()
        a.wait_pushes(lambda pushes: any(t > since and p.get("type") == "1" for t, p in pushes), timeout=5)
        mark = time.monotonic()
        samples = pidstat_cpu(work.pid, 2, 5)
        a.wait_pushes(lambda pushes: sum(1 for t, p in pushes if t > mark and p.get("type") == "1") >= 5,
                      timeout=5)
        ours = [float(entry_for(p["processes"], work.pid)["c"]) for t, p in a.pushes_of("1", mark)]
        self.assertGreaterEqual(len(ours), 5, ours)
        self.assertEqual(len(samples), 5, samples)
        self.assertAlmostEqual(statistics.median(ours[:5]), statistics.median(samples), delta=5,
                               msg="daemon %s, pidstat %s" % (ours, samples))
        # Both threads count: pidstat sums every thread too, so a figure of the main thread alone would
        # read half of its figure, whatever share of the cores the machine gives the workload.
        # The short name is cut at 15 bytes; the list shows the executable's full name.
        entry = entry_for(a.pushes[-1][1]["processes"], work.pid)
        self.assertEqual(entry["name"], "korvane-test-workload")

    def test_resident_memory_and_disk_writes_agree_with_ps_and_proc(self):
        work = self.workload()
        # Large enough to stay among the 20 largest while compilers and other tests run beside it.
        work.command("touch 1024")
        a = self.client()
        a.start(2)
        started = time.monotonic()
        a.start(4)
        # Disk figures are measured from the first pass that holds the disk bit: its list follows the
        # one the start brings from the last pass.
        a.wait_pushes(lambda p: sum(1 for t, q in p if t > started and q["type"] == "4") >= 2, timeout=5)
        written_before = proc_write_bytes(work.pid)
        mark = time.monotonic()
        work.command("write %s 24" % self.root("/written.bin"))
        written = proc_write_bytes(work.pid) - written_before
        self.assertGreaterEqual(written, 24 * MiB)
        time.sleep(4.6)  # two passes after the write

        # Resident memory: the last pass against ps now (nothing in the workload moved since).
        ps_rss = int(subprocess.run(["ps", "-o", "rss=", "-p", str(work.pid)], capture_output=True,
                                    text=True, timeout=10).stdout) * 1024
        memory = entry_for(a.pushes_of("2")[-1][1]["processes"], work.pid)
        self.assertIsNotNone(memory)
        self.assertAlmostEqual(int(memory["m"]), ps_rss, delta=256 * 1024)

        # Disk writes: rate times interval, summed over the passes since the write, is what /proc
        # counted, within the timer's leeway (0.2 s of 2 s).
        pushes = a.pushes_of("4", mark - 2.5)
        total = 0.0
        for (t0, _), (t1, p) in zip(pushes, pushes[1:]):
            e = entry_for(p["write"], work.pid)
            if t1 > mark and e:
                total += e["w"] * (t1 - t0)
        self.assertAlmostEqual(total, written, delta=written * 0.15)

    def test_zombies_leave_the_lists_and_names_are_given_for_live_pids_only(self):
        a = self.client()
        a.start(16)  # the energy list names every process
        sleeper = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.8)
            listed = lambda p: entry_for(p["processes"], sleeper.pid) is not None
            self.assertTrue(listed(a.pushes_of("16")[-1][1]))
            os.kill(sleeper.pid, signal.SIGKILL)
            deadline = time.monotonic() + 5
            while process_state(sleeper.pid) != "Z":
                self.assertLess(time.monotonic(), deadline, "the killed sleeper never became a zombie")
                time.sleep(0.01)
            mark = time.monotonic()
            pushes = a.wait_pushes(lambda p: any(t > mark for t, _ in p), timeout=5)
            self.assertFalse(listed(next(q for t, q in pushes if t > mark)))

            names = a.call("infoForPids:reply:", [self.daemon.process.pid, sleeper.pid, 1, 2147483647,
                                                  "not a pid", 1.0])[0]
            self.assertEqual([n["pid"] for n in names], [self.daemon.process.pid, 1, 1.0])
            self.assertEqual(names[0]["name"], "KorvaneHelper")
            with open("/proc/1/comm") as f:
                self.assertEqual(names[1]["name"], f.read().strip())
            self.assertIsInstance(names[2]["pid"], float)  # the very number that was sent
            self.assertEqual(a.call("infoForPids:reply:", [])[0], [])
        finally:
            sleeper.kill()
            sleeper.wait(timeout=10)

    def test_hierarchy_groups_helpers_and_keeps_shell_children_and_service_manager_children_apart(self):
        work = self.workload()
        child = int(work.command("child-spin")[0])
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shell = subprocess.Popen(["bash", "-c", "sleep 300; true"], **quiet)
        shell_child = None
        orphan_starter = subprocess.run(["sh", "-c", "sleep 300 >/dev/null 2>&1 & echo $!"], capture_output=True,
                                        text=True, timeout=10)
        orphan = int(orphan_starter.stdout)
        try:
            shell_child = child_of(shell.pid)
            with open("/proc/%d/stat" % orphan) as f:
                orphan_parent = int(f.read().rsplit(")", 1)[1].split()[1])

            kernel = CpuTimeSampler(child)
            grouped = self.client()
            grouped.send("enableHierachy")
            flat = self.client()
            for c in (grouped, flat):
                c.start(1)
                c.start(16)
            time.sleep(2.9)  # a pass 2 s after the spinning child was first seen

            # Both forms of one pass: the clients receive the lists of a pass within milliseconds.
            (before, _), (when, tree) = grouped.pushes_of("1")[-2:]
            kernel.stop()
            flat_cpu = min(flat.pushes_of("1", when - 0.5), key=lambda push: abs(push[0] - when))[1]["processes"]
            tree_cpu = tree["processes"]
            # The spinning child counts for its parent and is not listed itself. What share of a core
            # it gets depends on what else the machine runs: the figure is what the kernel says it used
            # between the pass before and this one.
            self.assertIsNone(entry_for(tree_cpu, child))
            child_cpu = float(entry_for(flat_cpu, child)["c"])
            used = kernel.share(before, when)
            self.assertGreater(used, 1, "the child spins")
            self.assertAlmostEqual(child_cpu, used, delta=max(10, used * 0.15),
                                   msg="daemon %.1f, kernel %.1f over %.2f s" % (child_cpu, used, when - before))
            parent = entry_for(flat_cpu, work.pid)
            parent_cpu = float(parent["c"]) if parent else 0.0
            self.assertLess(parent_cpu, 20, parent)
            self.assertAlmostEqual(float(entry_for(tree_cpu, work.pid)["c"]), child_cpu + parent_cpu, delta=0.2)

            roots = {int(e["key"]) for e in grouped.pushes_of("16")[-1][1]["processes"]}
            # What a shell starts stays on its own.
            self.assertIn(shell_child, roots)
            # Children of the service manager are never grouped under it.
            self.assertIn(1, roots)
            if orphan_parent == 1:
                self.assertIn(orphan, roots)
            self.assertNotIn(child, roots)
        finally:
            for pid in (orphan, shell_child):
                try:
                    if pid:
                        os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            shell.kill()
            shell.wait(timeout=10)


if __name__ == "__main__":
    unittest.main()
