"""Start at boot: `launchctl load -w` enables a job with its platform settings, `launchctl boot` starts the
enabled jobs after a (simulated) reboot, `launchctl shutdown` stops them, and the shipped systemd unit
runs both. Last, README's "Run it on your machine" walked through with the real daemon on the host
machine, under a root that has no "Library" yet."""

import json
import os
import plistlib
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from install_support import (SOURCE, BIN, INSTALL_FOLDER, INSTALLED_DAEMON, INSTALLED_JOB, LABEL, Sandbox, alive,
                             process_start_time, wait_gone)

UPTIME_DB = "/Library/Application Support/Korvane 6/uptime.db"
LOG_FOLDER = "/Library/Logs/Korvane/Daemon"

UNIT = os.path.join(SOURCE, "Platform", "Launchd", "korvane-launchd.service")
INSTALLED_LAUNCHCTL = "/usr/local/lib/korvane/launchctl"


def reboot(test, box):
    """Every process of every job killed outright, and the run-time folder emptied."""
    for name in os.listdir(box.state("")):
        if name.endswith(".pid"):
            pid, start, supervisor, supervisor_start = box.record(name[:-4])
            for p, s in ((supervisor, supervisor_start), (pid, start)):
                if process_start_time(p) == s:
                    os.kill(p, signal.SIGKILL)
            test.assertTrue(wait_gone(pid) and wait_gone(supervisor))
    shutil.rmtree(box.at("/run"))


def readme_uninstall_script(box, link):
    """README's uninstall block as a shell script for the sandbox: `link`, a plain path that leads to the
    sandbox's root, stands for "/" in every system path; build/bin is this build's; systemctl is not
    run (the host's systemd is not ours to change)."""
    import re
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    step = text[text.index("6. Uninstall"):]
    block = step[step.index("```sh") + 5:step.index("```", step.index("```sh") + 5)]
    block = block.replace("sudo ", "").replace("build/bin/launchctl", os.path.join(BIN, "launchctl"))
    block = re.sub(r"\bsystemctl\b", "true", block)
    return re.sub(r'(?<=[\s"])(/Library|/run/korvane|/var/lib/korvane|/usr/local|/etc/systemd)', link + r"\1", block)


def boot(box, **env):
    """Runs `launchctl boot` as the unit does: no platform settings but the root."""
    environment = {"PATH": "/usr/bin:/bin", "KORVANE_ROOT": box.root, **env}
    return subprocess.run([os.path.join(BIN, "launchctl"), "boot"], env=environment, capture_output=True,
                          text=True, timeout=60)


class BootTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.cleanup)
        self.box.env["KORVANE_MACHINE"] = "host"

    def job(self, label):
        """A job file in the root's LaunchDaemons, root's and mode 644, that runs the stand-in daemon."""
        program = "/opt/%s/daemon" % label
        os.makedirs(self.box.at(os.path.dirname(program)), exist_ok=True)
        shutil.copy(self.box.src("KorvaneHelper"), self.box.at(program))
        path = self.box.at("/Library/LaunchDaemons/%s.plist" % label)
        with open(path, "wb") as f:
            plistlib.dump({"Label": label, "Program": program, "RunAtLoad": True, "ExitTimeOut": 5}, f)
        os.chmod(path, 0o644)
        return path

    def enabled(self, label):
        return self.box.at("/var/lib/korvane/launchd/enabled/%s.plist" % label)

    def running(self, label):
        record = self.box.record(label)
        if not record:
            return None
        self.box.note("start", record[0])
        return record[0]

    def reboot(self):
        reboot(self, self.box)

    def boot(self, **env):
        return boot(self.box, **env)

    def test_boot_starts_the_enabled_jobs_with_their_settings_once(self):
        b = self.box
        enabled, disabled, plain = self.job("org.example.enabled"), self.job("org.example.off"), self.job("org.example.plain")
        self.assertEqual(b.launchctl("load", "-w", enabled).returncode, 0)
        self.assertEqual(b.launchctl("load", "-w", disabled).returncode, 0)
        self.assertEqual(b.launchctl("unload", "-w", disabled).returncode, 0)
        self.assertEqual(b.launchctl("load", plain).returncode, 0)
        with open(self.enabled("org.example.enabled"), "rb") as f:
            self.assertEqual(plistlib.load(f), {"Label": "org.example.enabled", "JobFile": enabled,
                                                "PlatformSettings": {"KORVANE_ROOT": b.root, "KORVANE_MACHINE": "host"}})
        self.assertFalse(os.path.exists(self.enabled("org.example.off")))
        self.assertFalse(os.path.exists(self.enabled("org.example.plain")))

        self.reboot()
        r = self.boot()
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        pid = self.running("org.example.enabled")
        self.assertEqual(b.note("start", pid)["env"]["KORVANE_MACHINE"], "host")
        self.assertIsNone(b.record("org.example.off"))
        self.assertIsNone(b.record("org.example.plain"))
        # What was disabled stays disabled across the reboot.
        r = b.launchctl("load", disabled)
        self.assertEqual(r.returncode, 1)
        self.assertIn("disabled", r.stderr)

        # A second boot starts nothing twice.
        r = self.boot()
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(self.running("org.example.enabled"), pid)
        self.assertEqual([e[0] for e in b.journal()], ["load"])

        # Shutdown stops it with SIGTERM and leaves it enabled for the next boot.
        r = subprocess.run([os.path.join(BIN, "launchctl"), "shutdown"], env=b.env, capture_output=True, text=True,
                           timeout=60)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertFalse(alive(pid))
        self.assertIn("installed", b.note("stop", pid, timeout=0))
        self.assertEqual([e[0] for e in b.journal()], ["load", "exit", "unload"])
        self.assertTrue(os.path.exists(self.enabled("org.example.enabled")))
        self.assertEqual(self.boot().returncode, 0)
        self.assertNotEqual(self.running("org.example.enabled"), pid)

    def test_records_that_cannot_be_trusted_are_skipped_and_the_others_start(self):
        b = self.box
        labels = ["org.example.a-good", "org.example.damaged", "org.example.gone", "org.example.loose",
                  "org.example.elsewhere", "org.example.loose-job"]
        for label in labels:
            self.assertEqual(b.launchctl("load", "-w", self.job(label)).returncode, 0)
        self.reboot()
        with open(self.enabled("org.example.damaged"), "wb") as f:
            f.write(b"\x00\x01 not a record")
        os.unlink(b.at("/Library/LaunchDaemons/org.example.gone.plist"))
        os.chmod(self.enabled("org.example.loose"), 0o666)
        os.chmod(b.at("/Library/LaunchDaemons/org.example.loose-job.plist"), 0o666)
        with open(self.enabled("org.example.elsewhere"), "rb") as f:
            record = plistlib.load(f)
        record["JobFile"] = b.src("com.dunmere.korvane.helper.mas.plist")
        with open(self.enabled("org.example.elsewhere"), "wb") as f:
            plistlib.dump(record, f)

        r = self.boot()
        self.assertEqual(r.returncode, 1)
        lines = r.stderr.splitlines()
        self.assertEqual(len(lines), 5, r.stderr)
        for label, why in (("damaged", "it is damaged"), ("gone", "is gone"), ("loose", "writable by others"),
                           ("elsewhere", "is not in"), ("loose-job", "writable by others")):
            self.assertEqual(len([l for l in lines if "org.example.%s.plist: skipped: " % label in l and why in l]), 1,
                             (label, r.stderr))
        self.assertIsNotNone(self.running("org.example.a-good"))
        for label in labels[1:]:
            self.assertIsNone(b.record(label), label)

    def test_boot_puts_back_what_an_interrupted_install_set_aside_and_passes_over_a_relabelled_job(self):
        b = self.box
        # A power cut while an earlier version of the install tool had the job file and the program set
        # aside and their new ones not yet in place: the set-aside files are the install.
        aside = self.job("org.example.aside")
        self.assertEqual(b.launchctl("load", "-w", aside).returncode, 0)
        program = b.at("/opt/org.example.aside/daemon")
        os.rename(aside, aside + ".old")
        os.rename(program, program + ".old")
        # A job file relabelled in place: the record of its earlier label is a leftover, not a failure.
        relabelled = self.job("org.example.before")
        self.assertEqual(b.launchctl("load", "-w", relabelled).returncode, 0)
        with open(relabelled, "rb") as f:
            content = plistlib.load(f)
        content["Label"] = "org.example.after"
        with open(relabelled, "wb") as f:
            plistlib.dump(content, f)
        self.reboot()

        for attempt in (1, 2):
            with self.subTest(boot=attempt):
                r = self.boot()
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = r.stderr.splitlines()
                skipped = ["launchctl: %s: skipped: its job file %s is now the job org.example.after"
                           % (self.enabled("org.example.before"), relabelled)]
                put_back = ["launchctl: %s: was missing; put back what an interrupted install set aside (%s.old)" % (p, p)
                            for p in (aside, program)]
                self.assertEqual(lines, (put_back if attempt == 1 else []) + skipped)
                self.assertIsNotNone(self.running("org.example.aside"))
                self.assertFalse(os.path.exists(aside + ".old") or os.path.exists(program + ".old"))

    def test_the_shipped_unit_passes_systemd_analyze_verify(self):
        with open(UNIT) as f:
            unit = f.read()
        self.assertIn("ExecStart=-%s boot\n" % INSTALLED_LAUNCHCTL, unit)
        self.assertIn("ExecStop=%s shutdown\n" % INSTALLED_LAUNCHCTL, unit)
        # Verified as installed: launchctl where the unit expects it, here the build's own.
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, os.path.basename(UNIT))
            with open(path, "w") as f:
                f.write(unit.replace(INSTALLED_LAUNCHCTL, os.path.join(BIN, "launchctl")))
            r = subprocess.run(["systemd-analyze", "verify", "--man=no", path], capture_output=True, text=True,
                               timeout=60)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))


@unittest.skipUnless(os.geteuid() == 0, "Plantwell installs as root")
class RunItOnYourMachineTest(unittest.TestCase):
    """README's steps, in order, under a temporary root: install with Plantwell on the host machine, admit
    korvane-client, watch the lists, reboot, shut down, uninstall."""

    def setUp(self):
        self.box = Sandbox(library=False)
        self.addCleanup(self.box.cleanup)
        self.box.use_real_daemon()
        self.box.env["KORVANE_MACHINE"] = "host"

    def client(self, *args, timeout=30):
        r = subprocess.run([os.path.join(BIN, "korvane-client"), *args], env={"KORVANE_ROOT": self.box.root},
                           capture_output=True, text=True, timeout=timeout)
        return r.returncode, [json.loads(line) for line in r.stdout.splitlines() if line.strip()]

    def wait_answering(self, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            status, lines = self.client("call", "version:")
            if status == 0:
                return lines
            time.sleep(0.05)
        self.fail("the installed daemon does not answer")

    def machine_lines(self):
        folder = self.box.at(LOG_FOLDER)
        text = ""
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                text += f.read()
        return [line for line in text.splitlines() if "Machine: host " in line]

    def wait_machine_lines(self, count, timeout=15):
        """Whether the log names the host machine `count` times, once that many lines are there."""
        deadline = time.monotonic() + timeout
        while len(self.machine_lines()) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return len(self.machine_lines()) == count

    def shutdowns(self):
        r = subprocess.run(["sqlite3", self.box.at(UPTIME_DB), "select shutdown from uptime"], capture_output=True,
                           text=True, check=True)
        return [float(x) for x in r.stdout.split()]

    def test_install_admit_watch_reboot_shut_down_and_uninstall(self):
        b = self.box
        # Install: the platform's folders are made, root's and mode 755, and the job is enabled on the host.
        result, _ = b.plantwell()
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        for folder in ("/Library", "/Library/Application Support", "/Library/LaunchDaemons", INSTALL_FOLDER):
            st = os.lstat(b.at(folder))
            self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (0o755, 0), folder)
        with open(b.at("/var/lib/korvane/launchd/enabled/%s.plist" % LABEL), "rb") as f:
            self.assertEqual(plistlib.load(f)["PlatformSettings"], {"KORVANE_ROOT": b.root, "KORVANE_MACHINE": "host"})
        first = b.record()[0]

        # Admit a client: until the requirement names it, korvane-client is refused.
        self.assertTrue(os.path.exists(b.at("/run/korvane/com.dunmere.korvane.helper.mas2")))
        self.assertEqual(self.client("call", "version:")[0], 2)
        requirement = os.path.join(b.at(INSTALL_FOLDER), "ClientRequirement.plist")
        with open(requirement, "wb") as f:
            plistlib.dump({"Executables": [os.path.realpath(os.path.join(BIN, "korvane-client"))]}, f)
        os.chmod(requirement, 0o644)
        self.assertEqual(self.wait_answering(), [{"reply": [6.6, 1177]}])

        # Watch the lists: this computer's processes.
        status, lines = self.client("watch", "--start", "1", "--seconds", "5")
        self.assertEqual(status, 0)
        lists = [line["push"]["processes"] for line in lines if line.get("push", {}).get("processes")]
        self.assertTrue(lists, lines)
        self.assertGreater(len(lists[-1]), 1)
        self.assertTrue(self.wait_machine_lines(1), self.machine_lines())

        # A reboot: the unit's `launchctl boot` starts the daemon again on the host, where the client
        # is still admitted.
        reboot(self, b)
        r = boot(b)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        second = b.record()[0]
        self.assertNotEqual(second, first)
        self.assertEqual(os.readlink("/proc/%d/exe" % second), b.at(INSTALLED_DAEMON))
        with open("/proc/%d/environ" % second, "rb") as f:
            self.assertIn(b"KORVANE_MACHINE=host", f.read().split(b"\0"))
        self.assertEqual(self.wait_answering(), [{"reply": [6.6, 1177]}])
        # The log is written on a thread of its own: the second start's line comes when it comes.
        self.assertTrue(self.wait_machine_lines(2), self.machine_lines())

        # Shutdown: the unit's `launchctl shutdown` stops it with SIGTERM, and it records the time.
        before = time.time()
        r = subprocess.run([os.path.join(BIN, "launchctl"), "shutdown"], env={"PATH": "/usr/bin:/bin",
                           "KORVANE_ROOT": b.root}, capture_output=True, text=True, timeout=120)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertFalse(alive(second))
        self.assertEqual(b.journal()[-2:], [("exit", LABEL, second, "status=0"), ("unload", LABEL, second, "")])
        self.assertGreaterEqual(max(self.shutdowns()), before - 1)

        # Uninstall: README's commands stop the daemon with unload -w, which takes both of its sockets
        # with it, and leave nothing behind of the install and the runs; no later boot starts anything.
        self.assertEqual(boot(b).returncode, 0)
        third = b.record()[0]
        self.assertEqual(self.wait_answering(), [{"reply": [6.6, 1177]}])
        sockets = [b.at("/run/korvane/" + name) for name in ("com.dunmere.korvane.helper.mas2", "inspect")]
        self.assertTrue(all(os.path.exists(s) for s in sockets))
        # README's uninstall, the unit of step 3 not installed: the daemon is stopped and disabled, then
        # everything goes.
        link = tempfile.mkdtemp(prefix="korvane-readme-") + "/root"
        self.addCleanup(shutil.rmtree, os.path.dirname(link), True)
        os.symlink(b.root, link)
        r = subprocess.run(["sh", "-c", readme_uninstall_script(b, link)], env={"PATH": "/usr/bin:/bin",
                           "KORVANE_ROOT": b.root}, capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        self.assertFalse(alive(third))
        self.assertEqual([s for s in sockets if os.path.lexists(s)], [])
        left = [os.path.relpath(os.path.join(d, n), b.root) for d, dirs, files in os.walk(b.root) for n in dirs + files]
        # What stays is the sandbox's own and what every system has.
        self.assertEqual(sorted(left), ["notes", "run", "var", "var/lib"])
        # No later boot starts anything.
        r = boot(b)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        self.assertIsNone(b.record())

    def test_readme_uninstall_removes_nothing_while_the_daemon_runs_on(self):
        # The uninstall run where the launchctl beside Plantwell cannot stop the job (here: its state
        # folder cannot be used): the pid record and the files stay, and the daemon still answers.
        b = self.box
        result, _ = b.plantwell()
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        pid = b.record()[0]
        link = tempfile.mkdtemp(prefix="korvane-readme-") + "/root"
        self.addCleanup(shutil.rmtree, os.path.dirname(link), True)
        os.symlink(b.root, link)
        os.chmod(b.at("/run/korvane/launchd"), 0o777)  # launchctl refuses a state folder others can write
        self.addCleanup(os.chmod, b.at("/run/korvane/launchd"), 0o755)
        r = subprocess.run(["sh", "-c", readme_uninstall_script(b, link)], env={"PATH": "/usr/bin:/bin",
                           "KORVANE_ROOT": b.root}, capture_output=True, text=True, timeout=60)
        self.assertIn("nothing was removed", r.stdout)
        self.assertTrue(alive(pid))
        self.assertEqual(b.record()[0], pid)
        self.assertTrue(os.path.exists(b.at(INSTALLED_DAEMON)))


if __name__ == "__main__":
    unittest.main()
