"""The real daemon put in place by Plantwell, started by launchctl, and answering korvane-client."""

import os
import shutil
import signal
import stat
import tempfile
import time
import plistlib
import subprocess
import unittest

from install_support import (BIN, INSTALL_FOLDER, INSTALLED_DAEMON, INSTALLED_JOB, LABEL, SOURCE, Sandbox, alive,
                             call_daemon, wait_answer, wait_gone)


@unittest.skipUnless(os.geteuid() == 0, "Plantwell installs as root")
class InstalledDaemonTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(lambda: self.box.cleanup())  # the box a test ends with
        self.box.use_real_daemon()
        self.box.env["KORVANE_MACHINE"] = os.path.join(SOURCE, "Machines", "AppleSiliconDesktop.plist")
        # The daemon admits only the clients that its requirement names, kept in the install folder.
        folder = self.box.at(INSTALL_FOLDER)
        os.makedirs(folder, mode=0o755)
        with open(os.path.join(folder, "ClientRequirement.plist"), "wb") as f:
            plistlib.dump({"Executables": [os.path.realpath(os.path.join(BIN, "korvane-client"))]}, f)

    def exists(self):
        return call_daemon(self.box.root, "exists:")

    def wait_answering(self, timeout=10):
        answer = wait_answer(self.box.root, "exists:", timeout)
        if answer is None:
            self.fail("the installed daemon does not answer")
        return answer

    def install(self):
        result, _ = self.box.plantwell()
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        pid = self.box.record()[0]
        self.assertEqual(os.readlink("/proc/%d/exe" % pid), self.box.at(INSTALLED_DAEMON))
        self.assertEqual(self.wait_answering(), [{"reply": [True]}])
        return pid

    def test_install_reinstall_and_unload(self):
        first = self.install()

        second = self.install()
        self.assertNotEqual(second, first)
        self.assertTrue(wait_gone(first))
        events = [e for e in self.box.journal() if e[2] in (first, second)]
        self.assertEqual(events, [("load", LABEL, first, ""), ("exit", LABEL, first, "status=0"),
                                  ("unload", LABEL, first, ""), ("load", LABEL, second, "")])

        r = self.box.launchctl("unload", self.box.at(INSTALLED_JOB))
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertFalse(alive(second))
        self.assertEqual(self.box.journal()[-2:], [("exit", LABEL, second, "status=0"),
                                                   ("unload", LABEL, second, "")])
        self.assertIsNone(self.exists())
        self.assertIsNone(self.box.record())
        # Started as the job says, with no "xcode" argument: its standard error went to its log.
        self.assertTrue(os.path.isfile(self.box.at("/Library/Logs/Korvane/Daemon/mas-daemon.log")))

    def test_a_root_without_library_gets_its_folders_and_a_second_run_replaces_the_daemon(self):
        self.box.cleanup()
        self.box = Sandbox(library=False)
        self.box.use_real_daemon()
        result, _ = self.box.plantwell()
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        for folder in ("/Library", "/Library/Application Support", "/Library/LaunchDaemons", INSTALL_FOLDER):
            st = os.lstat(self.box.at(folder))
            self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o755, 0, 0), folder)
        # Admitting a client: a requirement file of root's, mode 644, beside the installed daemon.
        requirement = os.path.join(self.box.at(INSTALL_FOLDER), "ClientRequirement.plist")
        with open(requirement, "wb") as f:
            plistlib.dump({"Executables": [os.path.realpath(os.path.join(BIN, "korvane-client"))]}, f)
        os.chmod(requirement, 0o644)
        first = self.box.record()[0]
        self.assertEqual(self.wait_answering(), [{"reply": [True]}])
        second = self.install()
        self.assertNotEqual(second, first)
        self.assertTrue(wait_gone(first))

    def test_bad_sources_change_nothing_and_the_installed_daemon_keeps_answering(self):
        pid = self.install()
        job = self.box.src(LABEL + ".plist")
        with open(job, "rb") as f:
            good_job = f.read()
        with open(self.box.src("KorvaneHelper"), "rb") as f:
            good_daemon = f.read()
        cases = [("malformed job file", job, b"<plist><dict><key>Label</key><string>x", "not a property list"),
                 ("Label not a string", job, plistlib.dumps({"Label": ["x"], "Program": INSTALLED_DAEMON}), "no Label"),
                 ("random bytes as the job file", job, bytes(range(256)) * 4, "is not a valid job"),
                 ("daemon that cannot run", self.box.src("KorvaneHelper"), b"\x7fELF" + bytes(60), "cannot run here")]
        for name, path, content, reason in cases:
            with self.subTest(name):
                before, journal = self.box.snapshot(), self.box.journal()
                with open(path, "wb") as f:
                    f.write(content)
                result, execs = self.box.plantwell(trace=True)
                self.assertEqual(result.returncode, 1)
                self.assertIn(reason, result.stderr)
                self.assertEqual(execs, [])
                self.assertEqual((self.box.snapshot(), self.box.journal()), (before, journal))
                self.assertEqual(self.exists(), [{"reply": [True]}])
                self.assertEqual(self.box.record()[0], pid)
                with open(job, "wb") as f:
                    f.write(good_job)
                with open(self.box.src("KorvaneHelper"), "wb") as f:
                    f.write(good_daemon)

    def test_a_daemon_already_holding_the_socket_fails_the_install_and_keeps_answering(self):
        other = subprocess.Popen([os.path.join(BIN, "KorvaneHelper")],
                                 env={"KORVANE_ROOT": self.box.root, "KORVANE_MACHINE": self.box.env["KORVANE_MACHINE"]},
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (other.kill(), other.wait()))
        self.assertEqual(self.wait_answering(), [{"reply": [True]}])
        result, _ = self.box.plantwell()
        self.assertEqual(result.returncode, 1)
        self.assertIn("ended within its first second", result.stderr)
        self.assertIsNone(self.box.record())
        self.assertEqual(self.exists(), [{"reply": [True]}])
        self.assertIsNone(other.poll())

    def test_refused_runs_leave_the_installed_daemon_answering(self):
        pid = self.install()
        src = self.box.src
        os.rename(src(LABEL + ".plist"), os.path.join(self.box.base, "job"))
        os.symlink(os.path.join(self.box.base, "job"), src(LABEL + ".plist"))
        os.rename(src("KorvaneHelper"), os.path.join(self.box.base, "daemon"))
        for user in ("nobody", None):
            with self.subTest(user=user):
                result, _ = self.box.plantwell(user=user)
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(self.exists(), [{"reply": [True]}])
                self.assertEqual(self.box.record()[0], pid)


@unittest.skipUnless(os.geteuid() == 0, "the daemon runs as root")
class DaemonEntryTest(unittest.TestCase):
    """The daemon's entry as root: what it does with arguments, and a stop that comes while it starts."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="korvane-entry-")
        os.chmod(self.root, 0o755)
        self.addCleanup(shutil.rmtree, self.root, True)
        self.env = {"KORVANE_ROOT": self.root, "PATH": "/usr/bin:/bin",
                    "KORVANE_MACHINE": os.path.join(SOURCE, "Machines", "AppleSiliconDesktop.plist")}

    def test_arguments_it_does_not_take_get_a_usage_line_and_start_nothing(self):
        # Someone trying `sudo KorvaneHelper --help`: a usage line, and no daemon started on their root.
        cases = [(["--help"], 0, "stdout"), (["-h"], 0, "stdout"), (["--verbose"], 2, "stderr"), (["/"], 2, "stderr")]
        for args, status, stream in cases:
            with self.subTest(args=args):
                r = subprocess.run([os.path.join(BIN, "KorvaneHelper"), *args], env=self.env, capture_output=True,
                                   text=True, timeout=30)
                self.assertEqual(r.returncode, status)
                self.assertTrue(getattr(r, stream).startswith("usage: KorvaneHelper"), (r.stdout, r.stderr))
                self.assertEqual(os.listdir(self.root), [], "nothing was started")
        # The job starts the installed daemon with its own path alone, which it takes.
        with open(os.path.join(SOURCE, "Targets/Setup/Resources", LABEL + ".plist"), "rb") as f:
            self.assertEqual(plistlib.load(f)["ProgramArguments"], [INSTALLED_DAEMON])

    def test_a_stop_that_comes_while_it_starts_is_carried_out(self):
        # A shutdown (or an unload) right after the daemon was started: SIGTERM as soon as the daemon holds
        # it, and a little later, while it starts. It ends with 0 and records its shutdown time.
        for delay in (0, 0.15):
            with self.subTest(delay=delay):
                daemon = subprocess.Popen([os.path.join(BIN, "KorvaneHelper")], env=self.env,
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
                self.addCleanup(lambda d=daemon: (d.kill(), d.wait()))
                deadline = time.monotonic() + 10
                while not self.holds_sigterm(daemon.pid):
                    self.assertLess(time.monotonic(), deadline, "the daemon never held SIGTERM")
                    time.sleep(0.001)
                time.sleep(delay)
                before = time.time()
                daemon.send_signal(signal.SIGTERM)
                self.assertEqual(daemon.wait(timeout=30), 0)
                r = subprocess.run(["sqlite3", os.path.join(self.root, "Library/Application Support/Korvane 6/uptime.db"),
                                    "select shutdown from uptime"], capture_output=True, text=True, check=True,
                                   timeout=30)
                self.assertGreaterEqual(max(float(x) for x in r.stdout.split()), before - 1)
                self.assertFalse(os.path.exists(os.path.join(self.root, "run/korvane/com.dunmere.korvane.helper.mas2")))

    @staticmethod
    def holds_sigterm(pid):
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("SigBlk:"):
                        return bool(int(line.split()[1], 16) & (1 << (signal.SIGTERM - 1)))
        except OSError:
            pass
        return False


if __name__ == "__main__":
    unittest.main()
