"""Plantwell for real: real coreutils, our launchctl, a temporary root, a stand-in daemon."""

import concurrent.futures
import os
import shutil
import stat
import unittest

from install_support import (INSTALL_FOLDER, INSTALLED_DAEMON, INSTALLED_JOB, LABEL, LEGACY_DAEMON, MINIMAL_PATH,
                             Sandbox, alive, sha256, wait_gone)


@unittest.skipUnless(os.geteuid() == 0, "Plantwell installs as root")
class InstallStartStatesTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(lambda: self.box.cleanup())

    def expected_commands(self, folder, job_file, legacy, installed):
        """The commands of an install, given what is present when it starts: the new files staged beside
        the installed ones and the new daemon tried once, then the earlier job unloaded, its files set
        aside, the new ones moved in and loaded, and the earlier ones removed."""
        b = self.box
        launchctl, folder_path, job = b.src("launchctl"), b.at(INSTALL_FOLDER), b.at(INSTALLED_JOB)
        daemon, staged_daemon, staged_job = b.at(INSTALLED_DAEMON), b.at(INSTALLED_DAEMON) + ".new", job + ".new"
        c = []
        if not folder:
            c.append(["/bin/mkdir", folder_path])
        c += [["/bin/chmod", "755", folder_path], ["/bin/chown", "root:root", folder_path],
              ["/bin/cp", "-R", b.src("KorvaneHelper"), staged_daemon],
              ["/bin/chmod", "755", staged_daemon],
              ["/bin/chown", "root:root", staged_daemon],
              ["/bin/cp", "-R", b.src(LABEL + ".plist"), staged_job],
              ["/bin/chmod", "644", staged_job],
              ["/bin/chown", "root:root", staged_job],
              [staged_daemon]]
        if job_file:
            c.append([launchctl, "unload", job])
        aside = [p for p, present in ((b.at(LEGACY_DAEMON), legacy), (daemon, installed), (job, job_file)) if present]
        # The daemon of earlier versions is moved aside; the installed files are kept aside under a second
        # name and the new ones renamed over them.
        c += [["/bin/mv" if p == b.at(LEGACY_DAEMON) else "/bin/ln", "-f", "-T", p, p + ".old"] for p in aside]
        c += [["/bin/mv", "-f", "-T", staged_daemon, daemon],
              ["/bin/mv", "-f", "-T", staged_job, job],
              [launchctl, "load", "-w", job]]
        c += [["/bin/rm", "-rf", p + ".old"] for p in aside]
        return c

    def install(self, **kwargs):
        result, execs = self.box.plantwell(trace=True, **kwargs)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout + result.stderr, "")
        platform = [MINIMAL_PATH, "LC_ALL=C", "KORVANE_MACHINE=" + self.box.machine]
        for path, argv, env in execs:
            self.assertEqual(path, argv[0])
            if path == self.box.at(INSTALLED_DAEMON) + ".new":
                # The trial run of the new daemon, under a temporary root of its own.
                roots = [e for e in env if e.startswith("KORVANE_ROOT=")]
                self.assertEqual(len(roots), 1)
                self.assertTrue(roots[0].startswith("KORVANE_ROOT=/tmp/korvane-trial-"), roots)
                self.assertEqual(sorted(env), sorted(platform + roots), argv)
                self.assertFalse(os.path.exists(roots[0].split("=", 1)[1]), "the trial root is removed")
            else:
                self.assertEqual(sorted(env), sorted(platform + ["KORVANE_ROOT=" + self.box.root]), argv)
        return [argv for _, argv, _ in execs]

    def assert_installed(self, mark):
        """The installed files: the source bytes, fixed modes, root as owner; and the new daemon running."""
        b = self.box
        for system_path, source, mode in ((INSTALL_FOLDER, None, 0o755),
                                          (INSTALLED_DAEMON, b.src("KorvaneHelper"), 0o755),
                                          (INSTALLED_JOB, b.src(LABEL + ".plist"), 0o644)):
            st = os.lstat(b.at(system_path))
            self.assertEqual(stat.S_IMODE(st.st_mode), mode, system_path)
            self.assertEqual((st.st_uid, st.st_gid), (0, 0), system_path)
            if source:
                self.assertTrue(stat.S_ISREG(st.st_mode), system_path)
                self.assertEqual(sha256(b.at(system_path)), sha256(source), system_path)
        self.assertFalse(os.path.lexists(b.at(LEGACY_DAEMON)))
        pid = b.running_pid()
        started = b.note("start", pid)
        self.assertEqual(started["mark"], mark)
        self.assertEqual(started["argv"], [b.at(INSTALLED_DAEMON)])
        self.assertEqual(b.journal()[-1][:3], ("load", LABEL, pid))
        return pid

    def test_fresh_system(self):
        b = self.box
        # The caller's umask and the sources' own modes must not leak into the install.
        os.chmod(b.src("KorvaneHelper"), 0o700)
        os.chmod(b.src(LABEL + ".plist"), 0o666)
        os.chown(b.src("KorvaneHelper"), 65534, 65534)
        commands = self.install(umask=0)
        self.assertEqual(commands, self.expected_commands(folder=False, job_file=False, legacy=False, installed=False))
        pid = self.assert_installed("first")

        # Started as the job file says, detached, with the platform settings and nothing else.
        started = b.note("start", pid)
        self.assertEqual(started["sid"], pid)
        self.assertEqual((started["cwd"], started["stdin"], started["stdout"]), ("/", "/dev/null", "/dev/null"))
        self.assertEqual(started["env"], {"PATH": MINIMAL_PATH.split("=", 1)[1], "LC_ALL": "C", "KORVANE_ROOT": b.root,
                               "KORVANE_MACHINE": b.machine})

    def test_earlier_install_is_replaced(self):
        b = self.box
        self.install()
        old = b.running_pid()
        old_digest = sha256(b.at(INSTALLED_DAEMON))

        b.set_daemon("second")
        commands = self.install()
        self.assertEqual(commands, self.expected_commands(folder=True, job_file=True, legacy=False, installed=True))
        new = self.assert_installed("second")
        self.assertNotEqual(new, old)
        self.assertTrue(wait_gone(old))
        # The old daemon saw its own file still in place when it was told to stop, and it ended with 0
        # before the new one was loaded.
        self.assertEqual(b.note("stop", old)["installed"], old_digest)
        events = [e for e in b.journal() if e[2] in (old, new)]
        self.assertEqual(events, [("load", LABEL, old, ""), ("exit", LABEL, old, "status=0"),
                                  ("unload", LABEL, old, ""), ("load", LABEL, new, "")])

    def test_legacy_daemon_is_removed(self):
        b = self.box
        # An earlier version: the daemon installed as "KorvaneHelper", its job loaded.
        os.makedirs(b.at(INSTALL_FOLDER))
        with open(b.src(LABEL + ".plist")) as f:
            legacy_job = f.read().replace("KorvaneHelper2", "KorvaneHelper")
        with open(b.at(INSTALLED_JOB), "w") as f:
            f.write(legacy_job)
        b.set_daemon("legacy")
        os.rename(b.src("KorvaneHelper"), b.at(LEGACY_DAEMON))
        self.assertEqual(b.launchctl("load", "-w", b.at(INSTALLED_JOB)).returncode, 0)
        legacy = b.running_pid()

        b.set_daemon("current")
        commands = self.install()
        self.assertEqual(commands, self.expected_commands(folder=True, job_file=True, legacy=True, installed=False))
        self.assert_installed("current")
        self.assertTrue(wait_gone(legacy))
        self.assertIsNotNone(b.note("stop", legacy)["installed"])

    def test_install_folder_without_job_file(self):
        b = self.box
        # A folder left behind with loose rights and another owner gets fixed ones.
        os.makedirs(b.at(INSTALL_FOLDER))
        os.chmod(b.at(INSTALL_FOLDER), 0o777)
        os.chown(b.at(INSTALL_FOLDER), 65534, 65534)
        with open(b.at(INSTALLED_DAEMON), "w") as f:
            f.write("stale")
        commands = self.install()
        self.assertEqual(commands, self.expected_commands(folder=True, job_file=False, legacy=False, installed=True))
        self.assert_installed("first")

    def test_installed_job_that_is_not_running_is_replaced(self):
        # After a restart nothing is loaded; a damaged job file could never have been. Neither may keep
        # the install from repairing itself, and the successful install says nothing about either.
        cases = [("not loaded", None), ("damaged", b"<plist><dict><key>Label")]
        for name, damage in cases:
            with self.subTest(name):
                self.box.cleanup()
                self.box = Sandbox()
                self.install()
                self.assertEqual(self.box.launchctl("unload", self.box.at(INSTALLED_JOB)).returncode, 0)
                if damage:
                    with open(self.box.at(INSTALLED_JOB), "wb") as f:
                        f.write(damage)
                result, execs = self.box.plantwell(trace=True)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout + result.stderr, "")
                self.assertEqual([argv for _, argv, _ in execs],
                                 self.expected_commands(folder=True, job_file=True, legacy=False, installed=True))
                self.assert_installed("first")


    def test_a_job_file_damaged_under_its_running_daemon_is_repaired(self):
        b = self.box
        self.install()
        old = b.running_pid()
        for content in (b"\x00garbage", b"<plist><dict><key>Label</key><integer>1</integer></dict></plist>"):
            with open(b.at(INSTALLED_JOB), "wb") as f:
                f.write(content)
            b.set_daemon("repaired")
            commands = self.install()
            self.assertEqual(commands, self.expected_commands(folder=True, job_file=True, legacy=False, installed=True))
            new = self.assert_installed("repaired")
            self.assertTrue(wait_gone(old))
            self.assertIn("installed", b.note("stop", old))
            old = new

    def test_a_daemon_that_ends_at_once_fails_the_install(self):
        b = self.box
        os.unlink(b.src("KorvaneHelper"))
        shutil.copy("/bin/false", b.src("KorvaneHelper"))
        result, _ = b.plantwell()
        self.assertEqual(result.returncode, 1)
        self.assertIn("starting the new daemon failed: it exited with status 1 before it answered a call", result.stderr)
        self.assertIsNone(b.record())
        self.assertEqual(b.journal(), [])
        self.assertFalse(os.path.lexists(b.at(INSTALLED_DAEMON) + ".new"))


@unittest.skipUnless(os.geteuid() == 0, "Plantwell installs as root")
class InstallRefusalsTest(unittest.TestCase):
    def test_refusals_leave_the_earlier_install_working(self):
        def missing_daemon(b):
            os.unlink(b.src("KorvaneHelper"))

        def missing_job_file(b):
            os.unlink(b.src(LABEL + ".plist"))

        def linked_daemon(b):
            os.rename(b.src("KorvaneHelper"), os.path.join(b.base, "elsewhere"))
            os.symlink(os.path.join(b.base, "elsewhere"), b.src("KorvaneHelper"))

        def linked_job_file(b):
            os.rename(b.src(LABEL + ".plist"), os.path.join(b.base, "job elsewhere"))
            os.symlink(os.path.join(b.base, "job elsewhere"), b.src(LABEL + ".plist"))

        def job_file(content):
            def arrange(b):
                with open(b.src(LABEL + ".plist"), "wb") as f:
                    f.write(content)
            return arrange

        def daemon_that_cannot_run(b):
            with open(b.src("KorvaneHelper"), "wb") as f:
                f.write(b"\x7fELF\x01\x01\x01" + bytes(9) + b"\x02\x00\x28\x00" + bytes(32))  # 32-bit ARM

        cases = [("malformed job file", job_file(b"<plist><dict><key>Label</key>"), None, "not a property list"),
                 ("Label not a string", job_file(b"<plist><dict><key>Label</key><true/></dict></plist>"), None,
                  "no Label"),
                 ("random bytes as the job file", job_file(os.urandom(512)), None, "is not a valid job"),
                 ("daemon that cannot run", daemon_that_cannot_run, None, "a program for another machine"),
                 ("missing daemon", missing_daemon, None, "daemon executable"),
                 ("missing job file", missing_job_file, None, "job file"),
                 ("daemon is a link", linked_daemon, None, "not a regular file"),
                 ("job file is a link", linked_job_file, None, "not a regular file"),
                 ("unprivileged user", lambda b: None, "nobody", "must be run as root"),
                 # A root that another user could rearrange under the install: refused with the reason.
                 ("root owned by another user", lambda b: os.chown(b.root, 65534, 65534), None,
                  "belongs to another user (uid 65534); nothing was changed")]
        def check(arrange, user, reason):
            b = Sandbox()
            self.addCleanup(b.cleanup)
            result, _ = b.plantwell()
            self.assertEqual(result.returncode, 0, result.stderr)
            pid = b.running_pid()
            before, journal = b.snapshot(), b.journal()

            b.set_daemon("second")
            arrange(b)
            result, execs = b.plantwell(trace=True, user=user)
            self.assertNotEqual(result.returncode, 0)
            self.assertIn(reason, result.stderr)
            self.assertNotIn("Success", result.stderr)
            self.assertEqual(execs, [])
            self.assertEqual(b.snapshot(), before)
            self.assertEqual(b.journal(), journal)
            self.assertTrue(alive(pid))
            self.assertEqual(b.record()[0], pid)

        # Each case in a sandbox of its own, a few at once: each first installs for real.
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            futures = {pool.submit(check, *case[1:]): case[0] for case in cases}
            for future in concurrent.futures.as_completed(futures):
                with self.subTest(futures[future]):
                    future.result()

if __name__ == "__main__":
    unittest.main()
