"""Plantwell succeeds only with a daemon that works, and an interrupted Plantwell never leaves no daemon or
two: faulty new daemon builds, signals and kill -9 at each step of a real run, under temporary roots, with
the stand-in daemon of install_support (a small program that serves the service socket). Each case runs in
a sandbox of its own, several at once."""

import concurrent.futures
import json
import os
import plistlib
import shutil
import signal
import subprocess
import time
import unittest

from install_support import (BIN, INSTALL_FOLDER, INSTALLED_DAEMON, INSTALLED_JOB, LABEL, Sandbox, alive, call_daemon,
                             process_start_time, sha256, wait_gone)

ENABLED = "/var/lib/korvane/launchd/enabled/" + LABEL + ".plist"
# How many cases run at once: each runs Plantwell and a few daemons.
PARALLEL = 4


def trial_roots():
    return {os.path.join("/tmp", n) for n in os.listdir("/tmp") if n.startswith("korvane-trial-")}


def trial_folders_of(mark):
    """The trial folders that hold a start note of a stand-in carrying `mark` (other installs on this
    machine have trial folders of their own)."""
    found = []
    for root in trial_roots():
        notes = os.path.join(root, "notes")
        try:
            names = os.listdir(notes)
        except OSError:
            continue
        for name in names:
            try:
                with open(os.path.join(notes, name)) as f:
                    if json.load(f).get("mark") == mark:
                        found.append(root)
            except (OSError, ValueError):
                pass
    return found


def processes_running(path_fragment):
    """The pids whose command line names `path_fragment` (a stand-in script runs as python3 <path>)."""
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                cmdline = f.read().decode("utf-8", "replace")
        except OSError:
            continue
        if path_fragment in cmdline and alive(int(name)):
            pids.append(int(name))
    return pids


class Case:
    """One sandbox with a working install of the stand-in ("earlier", job exit time-out 2 s) running."""

    def __init__(self, name):
        self.earlier = "earlier " + name
        self.box = Sandbox(mark=self.earlier)
        # Each case's stand-ins carry marks of their own, to tell its trial folders from others'.
        self.mark = "new %s %s" % (name, self.box.base)
        job = self.box.src(LABEL + ".plist")
        with open(job, "rb") as f:
            content = plistlib.load(f)
        content["ExitTimeOut"] = 2  # a daemon that ignores SIGTERM is given 2 s, not 20
        with open(job, "wb") as f:
            plistlib.dump(content, f)
        result, _ = self.box.plantwell()
        if result.returncode != 0:
            raise AssertionError("the earlier install failed: " + result.stderr)
        self.pid = self.box.running_pid()
        self.digest = sha256(self.box.at(INSTALLED_DAEMON))

    def installed(self):
        """The install's files with their bytes and inodes; the folder's own time changes with what was
        staged in it and removed again."""
        snapshot = self.box.snapshot()
        snapshot[INSTALL_FOLDER] = snapshot[INSTALL_FOLDER][:-1]
        return snapshot

    def version(self):
        return call_daemon(self.box.root, "version:")

    def leftovers(self):
        return [p for p in (INSTALLED_DAEMON + ".new", INSTALLED_DAEMON + ".old", INSTALLED_JOB + ".new",
                            INSTALLED_JOB + ".old") if os.path.lexists(self.box.at(p))]


@unittest.skipUnless(os.geteuid() == 0, "Plantwell installs as root")
class InterruptedInstallTest(unittest.TestCase):
    def run_cases(self, cases, check):
        """Runs check(name, *arguments) for each case in a thread of its own, at most PARALLEL at once, and
        reports every failure under its case's name."""
        with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
            futures = {pool.submit(check, *case): case[0] for case in cases}
            for future in concurrent.futures.as_completed(futures):
                with self.subTest(futures[future]):
                    future.result()

    def case(self, name):
        c = Case(name)
        self.addCleanup(c.box.cleanup)
        return c

    def test_a_faulty_new_daemon_leaves_the_earlier_one_installed_and_answering(self):
        # Faulty builds of the daemon handed to the setup app: each must fail the install with exit 1 and
        # the earlier daemon, never stopped or stopped and started again, still answering.
        cases = [("hangs at start", "hang", "did not answer a call within 10.0 s"),
                 ("crashes 3 s after its start", "crash", "was ended by signal 6"),
                 ("aborts on its first call", "abort-on-call", "was ended by signal 6 before it answered a call"),
                 ("ignores SIGTERM", "ignore-term", "did not end within 2 s of SIGTERM")]

        def check(name, fault, says):
            c = self.case(name)
            before, journal = c.installed(), c.box.journal()
            c.box.set_daemon(c.mark, fault)
            started = time.monotonic()
            result, _ = c.box.plantwell()
            took = time.monotonic() - started
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn("starting the new daemon failed: it " , result.stderr)
            self.assertIn(says, result.stderr)
            self.assertIn("the installed files were not changed", result.stderr)
            self.assertLess(took, 30, "the trial is kept short")
            # The earlier install untouched, its daemon never stopped and answering.
            self.assertEqual(c.installed(), before)
            self.assertEqual(c.box.journal(), journal)
            self.assertEqual(c.box.record()[0], c.pid)
            self.assertEqual(c.version(), [{"reply": [6.6, 1177]}])
            self.assertEqual(c.leftovers(), [])
            # Nothing of the trial is left: no daemon, no folder.
            self.assertEqual(processes_running(c.box.at(INSTALLED_DAEMON) + ".new"), [])
            self.assertEqual(trial_folders_of(c.mark), [])

        def check_loaded(name):
            # A build that starts under the trial root but not on the machine (it dies soon after its
            # load): the new job is unloaded, the earlier files renamed back, the earlier daemon started
            # again and answering.
            c = self.case(name)
            before = c.installed()
            c.box.set_daemon(c.mark, "crash-when-loaded")
            result, _ = c.box.plantwell()
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn("the new daemon did not serve once loaded: it ", result.stderr)
            self.assertIn("the earlier install was put back", result.stderr)
            self.assertEqual(c.installed(), before)
            pid = c.box.running_pid()
            self.assertNotEqual(pid, c.pid)
            self.assertEqual(c.box.note("start", pid)["mark"], c.earlier)
            self.assertEqual(c.version(), [{"reply": [6.6, 1177]}])
            self.assertEqual(c.leftovers(), [])

        self.run_cases(cases + [("ends soon after its load", None, None)],
                       lambda name, fault, says: check(name, fault, says) if fault else check_loaded(name))

    def test_a_signal_at_any_step_finishes_the_run(self):
        # The terminal of `sudo Plantwell` closed (SIGHUP to its process group), Ctrl-C (SIGINT to the
        # group), a stop request from the system (SIGTERM): each at one step of the run. The run
        # finishes: exit 0, the new daemon installed, answering, and alone.
        cases = [("SIGINT while staging", signal.SIGINT, "staging"),
                 ("SIGHUP during the trial", signal.SIGHUP, "trial"),
                 ("SIGHUP after the unload", signal.SIGHUP, "unloaded"),
                 ("SIGTERM after the load", signal.SIGTERM, "loaded")]

        def check(name, signum, step):
            c = self.case(name)
            c.box.set_daemon(c.mark)
            plantwell = self.start_plantwell(c)
            self.wait_for_step(c, plantwell, step)
            os.killpg(plantwell.pid, signum)
            out, err = plantwell.communicate(timeout=60)
            self.assertEqual((plantwell.returncode, out, err), (0, "", ""))
            self.assertTrue(wait_gone(c.pid))
            pid = c.box.running_pid()
            self.assertEqual(c.box.note("start", pid)["mark"], c.mark)
            self.assertEqual(c.version(), [{"reply": [6.6, 1177]}])
            self.assertEqual(c.leftovers(), [])
            self.assertEqual(processes_running(c.box.at(INSTALLED_DAEMON) + ".new"), [])
            self.assertEqual(trial_folders_of(c.mark), [])

        self.run_cases(cases, check)

    def test_kill_9_at_any_step_leaves_a_daemon_for_the_next_boot(self):
        # Plantwell killed outright (kill -9, an out-of-memory kill) at one step of the run, then the
        # machine restarted (a power cut): whatever the run had done, the next boot starts a daemon that
        # answers, nothing Plantwell started outlived it or held its output, and the next Plantwell
        # installs and clears the trial folder the killed one left.
        cases = [("while staging", "staging"), ("during the trial", "trial"), ("after the unload", "unloaded"),
                 ("after the load", "loaded")]

        def check(name, step):
            c = self.case(name)
            c.box.set_daemon(c.mark)
            plantwell = self.start_plantwell(c)
            self.wait_for_step(c, plantwell, step)
            plantwell.kill()
            # Its output ends with it: nothing it started holds it open.
            plantwell.communicate(timeout=10)
            deadline = time.monotonic() + 10
            while processes_running(c.box.at(INSTALLED_DAEMON) + ".new"):
                self.assertLess(time.monotonic(), deadline, "the trial daemon outlived Plantwell")
                time.sleep(0.02)

            self.reboot(c.box)
            r = subprocess.run([os.path.join(BIN, "launchctl"), "boot"], env={"PATH": "/usr/bin:/bin",
                               "KORVANE_ROOT": c.box.root}, capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            pid = c.box.running_pid()
            self.assertEqual(c.version(), [{"reply": [6.6, 1177]}])
            self.assertIn(c.box.note("start", pid)["mark"], (c.earlier, c.mark))

            result, _ = c.box.plantwell()
            self.assertEqual((result.returncode, result.stderr), (0, ""))
            self.assertEqual(c.box.note("start", c.box.running_pid())["mark"], c.mark)
            self.assertEqual(c.version(), [{"reply": [6.6, 1177]}])
            self.assertEqual(c.leftovers(), [])
            self.assertEqual(trial_folders_of(c.mark), [])

        self.run_cases(cases, check)

    # --- helpers --------------------------------------------------------------------------------

    def start_plantwell(self, c):
        # A session of its own stands for the terminal's process group that `sudo Plantwell` runs in.
        return subprocess.Popen([c.box.src("Plantwell")], env=c.box.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)

    def wait_for_step(self, c, plantwell, step, timeout=30):
        """Returns once the run is at `step`: "staging" (the new daemon is copied beside the installed
        one), "trial" (the new daemon runs under its temporary root), "unloaded" (the earlier job was
        unloaded) or "loaded" (the new job was loaded)."""
        def reached():
            if step == "staging":
                return os.path.lexists(c.box.at(INSTALLED_DAEMON) + ".new")
            if step == "trial":
                return bool(trial_folders_of(c.mark))
            events = [e[0] for e in c.box.journal()]
            return ("unload" in events) if step == "unloaded" else events.count("load") >= 2
        deadline = time.monotonic() + timeout
        while not reached():
            self.assertIsNone(plantwell.poll(), "Plantwell ended before the step %s" % step)
            self.assertLess(time.monotonic(), deadline, "the run never reached the step %s" % step)
            time.sleep(0.005)

    def reboot(self, box):
        """Every job's processes killed outright and the run-time folder emptied, as a power cut does."""
        folder = box.state("")
        for name in os.listdir(folder) if os.path.isdir(folder) else []:
            if name.endswith(".pid"):
                pid, start, supervisor, supervisor_start = box.record(name[:-4])
                for p, s in ((supervisor, supervisor_start), (pid, start)):
                    if process_start_time(p) == s:
                        os.kill(p, signal.SIGKILL)
                self.assertTrue(wait_gone(pid) and wait_gone(supervisor))
        shutil.rmtree(box.at("/run"))


if __name__ == "__main__":
    unittest.main()
