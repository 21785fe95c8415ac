"""Start at boot: `launchctl load -w` enables a job with its platform settings, `launchctl boot` starts the
enabled jobs after a (simulated) reboot, `launchctl shutdown` stops them, and the shipped systemd unit
runs both."""

import os
import plistlib
import shutil
import signal
import subprocess
import tempfile
import unittest

from install_support import SOURCE, BIN, Sandbox, alive, process_start_time, wait_gone

UNIT = os.path.join(SOURCE, "Platform", "Launchd", "korvane-launchd.service")
INSTALLED_LAUNCHCTL = "/usr/local/lib/korvane/launchctl"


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
        """Every process of every job killed outright, and the run-time folder emptied."""
        for name in os.listdir(self.box.state("")):
            if name.endswith(".pid"):
                pid, start, supervisor, supervisor_start = self.box.record(name[:-4])
                for p, s in ((supervisor, supervisor_start), (pid, start)):
                    if process_start_time(p) == s:
                        os.kill(p, signal.SIGKILL)
                self.assertTrue(wait_gone(pid) and wait_gone(supervisor))
        shutil.rmtree(self.box.at("/run"))

    def boot(self, **env):
        """Runs `launchctl boot` as the unit does: no platform settings but the root."""
        environment = {"PATH": "/usr/bin:/bin", "KORVANE_ROOT": self.box.root, **env}
        return subprocess.run([os.path.join(BIN, "launchctl"), "boot"], env=environment, capture_output=True,
                              text=True, timeout=60)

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


if __name__ == "__main__":
    unittest.main()
