"""Our launchctl for real: loading and unloading jobs under a temporary root."""

import os
import plistlib
import subprocess
import time
import unittest

from install_support import LABEL, Sandbox, alive, process_start_time


class LaunchctlTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(lambda: self.box.cleanup())  # the box a test ends with
        self.program = self.box.src("KorvaneHelper")

    def job(self, name="job.plist", **keys):
        """Writes a job file that runs `self.program` (the stand-in daemon), with `keys` on top."""
        # The job names its program by a system path, which launchctl resolves under the root.
        system_path = "/opt/stand in/daemon"
        os.makedirs(self.box.at("/opt/stand in"), exist_ok=True)
        with open(self.program, "rb") as src, open(self.box.at(system_path), "wb") as dst:
            dst.write(src.read())
        os.chmod(self.box.at(system_path), 0o755)
        content = {"Label": "org.example.stand-in", "ProgramArguments": [system_path, "--flag"],
                   "RunAtLoad": True}
        content.update(keys)
        path = os.path.join(self.box.base, name)
        with open(path, "wb") as f:
            plistlib.dump({k: v for k, v in content.items() if v is not None}, f)
        return path

    def running(self, label="org.example.stand-in"):
        pid = self.box.record(label)[0]
        self.box.note("start", pid)
        return pid

    def test_load_starts_detached_and_unload_stops_with_sigterm(self):
        job = self.job()
        r = self.box.launchctl("load", job)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        pid = self.running()
        started = self.box.note("start", pid)
        self.assertEqual(started["argv"][1:], ["--flag"])
        self.assertEqual(started["sid"], pid)
        self.assertEqual(started["stdin"], "/dev/null")

        record = self.box.record("org.example.stand-in")
        self.assertEqual(record[1], process_start_time(pid))
        self.assertEqual(self.box.launchctl("load", job).returncode, 1, "a second load of a running job")

        r = self.box.launchctl("unload", job)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertFalse(alive(pid))
        self.assertIn("installed", self.box.note("stop", pid, timeout=0))
        self.assertIsNone(self.box.record("org.example.stand-in"))
        self.assertEqual([e[0] for e in self.box.journal()], ["load", "exit", "unload"])
        self.assertEqual(self.box.journal()[1][3], "status=0")

        r = self.box.launchctl("unload", job)
        self.assertEqual(r.returncode, 3)
        self.assertIn("org.example.stand-in: not loaded", r.stderr)

    def test_bad_job_files_are_refused_with_a_reason(self):
        garbage = os.path.join(self.box.base, "garbage.plist")
        with open(garbage, "w") as f:
            f.write("<plist><dict><key>Label</key>")
        cases = [
            (garbage, "not a property list"),
            (os.path.join(self.box.base, "missing.plist"), "No such file or directory"),
            (self.job("1.plist", Label=None), "no Label"),
            (self.job("2.plist", Label="../escape"), "Label must be"),
            (self.job("3.plist", ProgramArguments=["relative/daemon"]), "must be absolute"),
            (self.job("4.plist", ProgramArguments=["/opt/no such daemon"]), "cannot start"),
            (self.job("5.plist", RunAtLoad=False), "only on demand"),
            (self.job("6.plist", UserName="nobody"), "UserName other than root"),
        ]
        for path, reason in cases:
            for command in ("load", "unload"):
                if command == "unload" and reason in ("cannot start", "only on demand"):
                    continue
                with self.subTest(reason=reason, command=command):
                    r = self.box.launchctl(command, "-w", path)
                    # A file that is no valid job has a status of its own; a job that fails to start 1.
                    self.assertEqual(r.returncode, 1 if reason in ("cannot start", "only on demand") else 4,
                                     r.stderr)
                    self.assertIn(reason, r.stderr)
        self.assertEqual(self.box.journal(), [])
        for usage in ([], ["start"], ["load"], ["load", "-x", "job"]):
            self.assertEqual(self.box.launchctl(*usage).returncode, 2, usage)

    def test_disabled_mark(self):
        job = self.job()
        self.assertEqual(self.box.launchctl("load", job).returncode, 0)
        self.running()
        self.assertEqual(self.box.launchctl("unload", "-w", job).returncode, 0)
        r = self.box.launchctl("load", job)
        self.assertEqual(r.returncode, 1)
        self.assertIn("disabled", r.stderr)
        self.assertEqual(self.box.launchctl("load", "-w", job).returncode, 0)
        self.running()

        # The job's own Disabled key holds without -w and is overridden by it.
        self.assertEqual(self.box.launchctl("unload", job).returncode, 0)
        disabled = self.job("disabled.plist", Disabled=True)
        self.assertEqual(self.box.launchctl("load", disabled).returncode, 1)
        self.assertEqual(self.box.launchctl("load", "-w", disabled).returncode, 0)
        self.running()

    def test_a_recycled_pid_is_never_signalled(self):
        job = self.job()
        stranger = subprocess.Popen(["sleep", "30"])
        self.addCleanup(lambda: (stranger.kill(), stranger.wait()))
        os.makedirs(self.box.state(""), exist_ok=True)
        with open(self.box.state("org.example.stand-in.pid"), "w") as f:
            f.write("%d %d %d %d\n" % (stranger.pid, process_start_time(stranger.pid) + 1, stranger.pid,
                                       process_start_time(stranger.pid)))
        r = self.box.launchctl("unload", job)
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIsNone(stranger.poll())
        self.assertIsNone(self.box.record("org.example.stand-in"), "the stale record is dropped")
        # And a stale record does not block a load.
        with open(self.box.state("org.example.stand-in.pid"), "w") as f:
            f.write("%d 1 %d 1\n" % (stranger.pid, stranger.pid))
        self.assertEqual(self.box.launchctl("load", job).returncode, 0)
        self.assertNotEqual(self.running(), stranger.pid)
        self.assertIsNone(stranger.poll())

    def test_a_job_that_ignores_sigterm_is_killed_after_its_exit_timeout(self):
        # A daemon build that ignores SIGTERM, being uninstalled or replaced: unload waits the job's
        # ExitTimeOut, then kills it, and the job is unloaded.
        stubborn = os.path.join(self.box.base, "stubborn")
        with open(stubborn, "w") as f:
            f.write("#!/bin/sh\ntrap '' TERM\ntouch \"$KORVANE_ROOT/notes/trapped\"\nwhile :; do sleep 1; done\n")
        os.chmod(stubborn, 0o755)
        self.program = stubborn
        job = self.job(ExitTimeOut=1)
        self.assertEqual(self.box.launchctl("load", job).returncode, 0)
        pid = self.box.record("org.example.stand-in")[0]
        deadline = time.monotonic() + 10
        while not os.path.exists(self.box.at("/notes/trapped")):
            self.assertLess(time.monotonic(), deadline, "the shell never set its trap")
            time.sleep(0.02)
        started = time.monotonic()
        r = self.box.launchctl("unload", job)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertGreaterEqual(time.monotonic() - started, 1)
        self.assertLess(time.monotonic() - started, 5)
        self.assertFalse(alive(pid))
        self.assertIsNone(self.box.record("org.example.stand-in"))
        self.assertEqual(self.box.journal()[-2:], [("exit", "org.example.stand-in", pid, "signal=9"),
                                                   ("unload", "org.example.stand-in", pid, "")])

    def test_the_daemon_gets_the_platform_settings_of_launchctl_and_nothing_else(self):
        job = self.job()
        self.box.env["KORVANE_MACHINE"] = "/tmp/another machine.plist"
        self.box.env["LD_PRELOAD"] = ""
        self.assertEqual(self.box.launchctl("load", job).returncode, 0)
        env = self.box.note("start", self.running())["env"]
        self.assertEqual(env, {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL": "C",
                               "KORVANE_ROOT": self.box.root, "KORVANE_MACHINE": "/tmp/another machine.plist"})

    def test_a_program_that_ends_within_its_first_second_fails_the_load(self):
        for name, script in (("false", None), ("exit 3", "#!/bin/sh\nexit 3\n"), ("killed", "#!/bin/sh\nkill -9 $$\n")):
            with self.subTest(name):
                self.box.cleanup()
                self.box = Sandbox()
                if script:
                    self.program = os.path.join(self.box.base, "quick")
                    with open(self.program, "w") as f:
                        f.write(script)
                    os.chmod(self.program, 0o755)
                else:
                    self.program = "/bin/false"
                r = self.box.launchctl("load", self.job())
                self.assertEqual(r.returncode, 1)
                self.assertIn("ended within its first second", r.stderr)
                self.assertIsNone(self.box.record("org.example.stand-in"))
                events = self.box.journal()
                self.assertEqual([e[0] for e in events], ["load", "exit"])
                self.assertEqual(events[1][3], {"false": "status=1", "exit 3": "status=3", "killed": "signal=9"}[name])

    def test_unload_goes_by_the_record_whatever_the_job_file_now_holds(self):
        cases = [("garbage", b"\x89PNG\r\n\x1a\n not a job"), ("label not a string", plistlib.dumps({"Label": 7})),
                 ("another job", plistlib.dumps({"Label": "org.example.other", "Program": "/bin/true", "RunAtLoad": True})),
                 ("gone", None)]
        for name, content in cases:
            for disable in (False, True):
                with self.subTest(name, disable=disable):
                    job = self.job()
                    self.assertEqual(self.box.launchctl("load", "-w", job).returncode, 0)
                    pid = self.running()
                    if content is None:
                        os.unlink(job)
                    else:
                        with open(job, "wb") as f:
                            f.write(content)
                    r = self.box.launchctl(*(["unload", "-w", job] if disable else ["unload", job]))
                    self.assertEqual((r.returncode, r.stderr), (0, ""))
                    self.assertFalse(alive(pid))
                    self.assertIsNone(self.box.record("org.example.stand-in"))
                    enabled = self.box.at("/var/lib/korvane/launchd/enabled/org.example.stand-in.plist")
                    self.assertEqual(os.path.exists(enabled), not disable)
                    self.assertEqual(os.path.exists(
                        self.box.at("/var/lib/korvane/launchd/org.example.stand-in.disabled")), disable)
                    # Nothing of that path runs any more: a second unload finds no job.
                    self.assertNotEqual(self.box.launchctl("unload", job).returncode, 0)

    def test_shipped_job_runs_the_installed_daemon(self):
        # The shipped job file, loaded where Plantwell puts it, names the installed daemon under the root.
        installed = self.box.at("/Library/Application Support/Korvane Helper/KorvaneHelper2")
        os.makedirs(os.path.dirname(installed))
        with open(self.program, "rb") as src, open(installed, "wb") as dst:
            dst.write(src.read())
        os.chmod(installed, 0o755)
        r = self.box.launchctl("load", "-w", self.box.src(LABEL + ".plist"))
        self.assertEqual(r.returncode, 0, r.stderr)
        pid = self.box.record(LABEL)[0]
        self.assertEqual(self.box.note("start", pid)["argv"], [installed])
        self.assertEqual(self.box.launchctl("unload", self.box.src(LABEL + ".plist")).returncode, 0)
        self.assertFalse(alive(pid))


if __name__ == "__main__":
    unittest.main()
