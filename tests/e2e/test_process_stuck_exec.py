"""A process stuck in exec (its close-on-exec file on a FUSE server that never answers) beside a client of
the real daemon: the process lists keep their 2-s pace, from the kernel's task iterator as from /proc, and
names by pid are answered at once."""

import os
import sys
import time
import unittest

import fuse_stall
from korvane import Daemon, Root, WireClient, program, rolling_log_text

ALL_FIGURES = (1, 2, 4, 16)  # CPU, memory, disk and energy: every file a pass reads


def reader_threads(pid):
    """The daemon's threads that read other processes."""
    count = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                count += f.read().strip() == "korvane-procread"
        except OSError:
            pass
    return count


class StuckInExec(unittest.TestCase):
    def setUp(self):
        reason = fuse_stall.unavailable()
        if reason:
            self.skipTest(reason)

    def pace_beside_a_stuck_process(self, **env):
        root = Root()
        self.addCleanup(root.cleanup)
        root.write_requirement([os.path.realpath(sys.executable), program("korvane-client")])
        daemon = Daemon(root, env=root.env(**env)).wait_ready()
        self.addCleanup(daemon.kill)
        client = WireClient(root)
        self.addCleanup(client.close)
        client.call("exists:")
        for key in ALL_FIGURES:
            client.start(key)
        # Past the passes a start brings at once.
        client.wait_pushes(lambda p: sum(1 for _, q in p if q.get("type") == "1") >= 3, timeout=6)

        with fuse_stall.StalledFileSystem() as fs, fs.stuck_in_exec() as stuck:
            held = time.monotonic()
            # A lookup by pid waits on nobody: the stuck process cannot be told alive in time and is
            # left out, the daemon itself is named.
            asked = time.monotonic()
            names = client.call("infoForPids:reply:", [stuck.pid, daemon.process.pid], timeout=5)[0]
            self.assertLess(time.monotonic() - asked, 1.5)
            self.assertEqual([n["pid"] for n in names], [daemon.process.pid])

            client.wait_pushes(lambda p: sum(1 for t, q in p if t > held and q.get("type") == "1") >= 4, timeout=12)
            self.assertEqual(fuse_stall.process_state(stuck.pid) is not None, True, "still stuck")
            self.assertIn(stuck.pid, fs.held_pids)
            # One reader at most waits on the stuck process, however many passes meet it.
            self.assertLessEqual(reader_threads(daemon.process.pid), 2)

        times = [t for t, _ in client.pushes_of("1", held - 2.5)]
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertGreaterEqual(len(gaps), 4, times)
        # Every 2 s: within the timer's leeway (0.2 s), what one bounded read adds once (0.25 s at most)
        # and what other tests' load adds to a pass; a pass that waited on the stuck process would
        # leave a gap as long as the hold.
        self.assertLess(max(gaps), 2.9, gaps)
        self.assertTrue(daemon.alive())
        return daemon, client

    def test_pushes_keep_their_pace_from_the_kernels_task_iterator(self):
        self.pace_beside_a_stuck_process()

    def test_pushes_keep_their_pace_from_proc_and_the_stuck_process_is_read_again_once_it_lets_go(self):
        daemon, client = self.pace_beside_a_stuck_process(KORVANE_PROCESS_SOURCE="proc")
        # The log says once that a process was passed over.
        said = [line for line in rolling_log_text(daemon.root).splitlines() if "did not answer within" in line]
        self.assertEqual(len(said), 1, said)
        # Once the file system lets go, the process finishes its exec and ends; nothing is left waiting.
        deadline = time.monotonic() + 10
        while reader_threads(daemon.process.pid) > 1 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertLessEqual(reader_threads(daemon.process.pid), 1)


if __name__ == "__main__":
    unittest.main()
