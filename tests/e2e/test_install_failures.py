"""A failed install never costs the working one: the real daemon installed by Plantwell keeps answering
`version:` when a later install fails before the unload (read-only folders in a mount namespace of the
install's own, a new daemon that cannot start) or after it (a new daemon that starts only under a
temporary root), and two installs on one root run one after the other."""

import fcntl
import os
import plistlib
import shutil
import subprocess
import tempfile
import time
import unittest

from install_support import (BIN, INSTALL_FOLDER, INSTALLED_DAEMON, INSTALLED_JOB, LABEL, SOURCE, Sandbox, alive,
                             call_daemon, sha256, wait_answer, wait_gone)

ENABLED = "/var/lib/korvane/launchd/enabled/" + LABEL + ".plist"


@unittest.skipUnless(os.geteuid() == 0, "Plantwell installs as root")
class FailedInstallTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.cleanup)
        self.box.use_real_daemon()
        self.box.env["KORVANE_MACHINE"] = os.path.join(SOURCE, "Machines", "AppleSiliconDesktop.plist")
        folder = self.box.at(INSTALL_FOLDER)
        os.makedirs(folder, mode=0o755)
        with open(os.path.join(folder, "ClientRequirement.plist"), "wb") as f:
            plistlib.dump({"Executables": [os.path.realpath(os.path.join(BIN, "korvane-client"))]}, f)
        result, _ = self.box.plantwell()
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.pid = self.box.record()[0]
        self.version = self.wait_version()

    def call_version(self):
        return call_daemon(self.box.root, "version:")

    def wait_version(self, timeout=15):
        answer = wait_answer(self.box.root, "version:", timeout)
        if answer is None:
            self.fail("the installed daemon does not answer version:")
        return answer

    def installed_state(self):
        """The install's files with their bytes and inodes, and the loader's enabled record. The install
        folder's own time changes with what was staged in it and removed again."""
        snapshot = self.box.snapshot()
        snapshot[INSTALL_FOLDER] = snapshot[INSTALL_FOLDER][:-1]
        with open(self.box.at(ENABLED), "rb") as f:
            return snapshot, f.read()

    def leftovers(self):
        return [p for p in (INSTALLED_DAEMON + ".new", INSTALLED_DAEMON + ".old", INSTALLED_JOB + ".new",
                            INSTALLED_JOB + ".old") if os.path.lexists(self.box.at(p))]

    def plantwell_in_namespace(self, read_only):
        """Plantwell in a mount namespace of its own where `read_only` (system paths) are read-only."""
        script = "set -e\n"
        for path in read_only:
            script += 'mount --bind "$1%s" "$1%s"\nmount -o remount,bind,ro "$1%s"\n' % (path, path, path)
        script += 'exec "$2"\n'
        return subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", self.box.root,
                               self.box.src("Plantwell")], env=self.box.env, capture_output=True, text=True, timeout=60)

    def assert_untouched(self, before):
        self.assertEqual(self.installed_state(), before)
        self.assertEqual(self.box.record()[0], self.pid)
        self.assertTrue(alive(self.pid))
        self.assertEqual(self.call_version(), self.version)
        self.assertEqual(self.leftovers(), [])

    def test_read_only_folders_fail_before_the_unload(self):
        os.makedirs(self.box.at("/var/lib/korvane/launchd"), exist_ok=True)
        cases = [("/Library/LaunchDaemons", "copying the job file failed"),
                 (INSTALL_FOLDER.rstrip("/"), "setting the mode of the install folder failed"),
                 ("/var/lib/korvane/launchd", "cannot write in " + self.box.at("/var/lib/korvane/launchd"))]
        for folder, says in cases:
            with self.subTest(folder):
                before, journal = self.installed_state(), self.box.journal()
                result = self.plantwell_in_namespace([folder])
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(says, result.stderr)
                self.assertEqual(self.box.journal(), journal, "nothing was unloaded")
                self.assert_untouched(before)

    def test_a_new_daemon_that_cannot_start_changes_nothing(self):
        work = tempfile.mkdtemp(prefix="korvane-lib-")
        self.addCleanup(shutil.rmtree, work, True)
        # A program that needs a shared library that is gone by the time it runs.
        with open(os.path.join(work, "gone.c"), "w") as f:
            f.write("int gone(void) { return 0; }\n")
        with open(os.path.join(work, "main.c"), "w") as f:
            f.write("int gone(void);\nint main(void) { return gone(); }\n")
        subprocess.run(["cc", "-shared", "-fPIC", "-o", os.path.join(work, "libgone.so"), os.path.join(work, "gone.c")],
                       check=True)
        subprocess.run(["cc", "-o", os.path.join(work, "needs-gone"), os.path.join(work, "main.c"), "-L" + work,
                        "-lgone", "-Wl,-rpath," + work], check=True)
        os.unlink(os.path.join(work, "libgone.so"))

        cases = [("a script that exits 3", None, b"#!/bin/sh\nexit 3\n", "exited with status 3 before it answered a call"),
                 ("a missing shared library", os.path.join(work, "needs-gone"), None, "exited with status 127")]
        for name, program, content, says in cases:
            with self.subTest(name):
                os.unlink(self.box.src("KorvaneHelper"))
                if program:
                    shutil.copy(program, self.box.src("KorvaneHelper"))
                else:
                    with open(self.box.src("KorvaneHelper"), "wb") as f:
                        f.write(content)
                    os.chmod(self.box.src("KorvaneHelper"), 0o755)
                before, journal = self.installed_state(), self.box.journal()
                result, _ = self.box.plantwell()
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("starting the new daemon failed: it " + says, result.stderr)
                if program:
                    self.assertIn("libgone.so", result.stderr)  # what the loader said
                self.assertEqual(self.box.journal(), journal)
                self.assert_untouched(before)

    def test_a_failure_after_the_unload_puts_the_earlier_install_back(self):
        # A daemon that starts under a temporary root but not under the real one: the trial passes, the
        # load after the unload fails.
        self.box.set_daemon("trial only")
        serving = os.path.join(self.box.base, "serving")
        os.rename(self.box.src("KorvaneHelper"), serving)
        with open(self.box.src("KorvaneHelper"), "w") as f:
            f.write('#!/bin/sh\ncase "$KORVANE_ROOT" in /tmp/korvane-trial-*) exec "%s";; esac\nexit 3\n' % serving)
        os.chmod(self.box.src("KorvaneHelper"), 0o755)
        daemon_digest = sha256(self.box.at(INSTALLED_DAEMON))
        with open(self.box.at(ENABLED), "rb") as f:
            record = f.read()

        result, _ = self.box.plantwell()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("loading the job failed", result.stderr)
        self.assertIn("ended within its first second (status=3)", result.stderr)
        self.assertIn("the earlier install was put back", result.stderr)
        self.assertTrue(wait_gone(self.pid))

        # The earlier daemon and job file are back, the record says what it said, and the earlier daemon
        # runs again with the settings it was enabled with.
        self.assertEqual(sha256(self.box.at(INSTALLED_DAEMON)), daemon_digest)
        with open(self.box.at(ENABLED), "rb") as f:
            self.assertEqual(f.read(), record)
        self.assertEqual(self.leftovers(), [])
        pid = self.box.record()[0]
        self.assertEqual(os.readlink("/proc/%d/exe" % pid), self.box.at(INSTALLED_DAEMON))
        self.assertEqual(self.wait_version(), self.version)
        with open("/proc/%d/environ" % pid, "rb") as f:
            self.assertIn(b"KORVANE_MACHINE=" + self.box.env["KORVANE_MACHINE"].encode(), f.read().split(b"\0"))

    def test_two_installs_on_one_root_run_one_after_the_other(self):
        lock = self.box.at("/run/korvane/Plantwell.lock")
        first = subprocess.Popen([self.box.src("Plantwell")], env=self.box.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)

        def held():
            try:
                fd = os.open(lock, os.O_RDWR)
            except FileNotFoundError:
                return False
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                fcntl.flock(fd, fcntl.LOCK_UN)
                return False
            except BlockingIOError:
                return True
            finally:
                os.close(fd)

        deadline = time.monotonic() + 20
        while not held():
            self.assertIsNone(first.poll(), "the first install ended before it was seen holding the lock")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        second = subprocess.run([self.box.src("Plantwell")], env=self.box.env, capture_output=True, text=True,
                                timeout=120)
        out, err = first.communicate(timeout=60)
        self.assertEqual((first.returncode, err), (0, ""))
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(second.stderr,
                         "Plantwell: another Plantwell is installing on this root; waiting for it to finish\n")

        # One unload and one load at a time: the first's daemon was loaded, then unloaded by the second.
        events = [(e[0], e[2]) for e in self.box.journal() if e[0] in ("load", "unload")]
        a, b = events[-3][1], events[-1][1]
        self.assertEqual(events[-4:], [("unload", self.pid), ("load", a), ("unload", a), ("load", b)])
        self.assertEqual(self.box.record()[0], b)
        self.assertEqual(self.wait_version(), self.version)


if __name__ == "__main__":
    unittest.main()
