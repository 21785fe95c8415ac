"""The real daemon on the host machine (KORVANE_MACHINE=host): it starts, names the machine in its log,
serves the process lists of this computer, and answers the SMC calls as a machine without an SMC."""

import json
import os
import re
import shutil
import subprocess
import sys
import unittest

from korvane import Daemon, Root, WireClient, client, program, rolling_log_text, wait_for

FANS = [{"key": "F0Ac", "name": "Left Fan"}]
SENSORS = [{"key": "TC0P", "name": "CPU Proximity"}, {"key": "VC0C", "name": "CPU Core"},
           {"key": "PSTR", "name": "System Total"}]


def host_disk_candidates():
    """The whole disks that may offer SMART: sd* (ATA behind its translation) and NVMe namespaces."""
    try:
        names = os.listdir("/sys/block")
    except OSError:
        return []
    return sorted(n for n in names if re.fullmatch(r"sd[a-z]+|nvme\d+n\d+", n))


def smartctl(device):
    run = subprocess.run(["smartctl", "-i", "-A", "-j", "/dev/" + device], capture_output=True, text=True, timeout=60)
    try:
        return json.loads(run.stdout)
    except ValueError:
        return {}


class HostMachine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = Root()
        cls.root.write_requirement([os.path.realpath(sys.executable), program("korvane-client")])
        cls.daemon = Daemon(cls.root, env=cls.root.env(KORVANE_MACHINE="host")).wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.kill()
        cls.root.cleanup()

    def call(self, selector, *args):
        _, lines, _ = client(self.root, "call", selector, *(json.dumps(a) for a in args))
        self.assertEqual(len(lines), 1, lines)
        return lines[0]["reply"]

    def test_starts_answers_and_names_the_machine_once(self):
        self.assertEqual(self.call("version:"), [6.6, 1177])
        self.assertEqual(self.call("exists:"), [True])
        self.assertEqual(self.call("fps:"), [60.0])
        self.assertTrue(wait_for(lambda: "Daemon started" in rolling_log_text(self.root)))
        log = rolling_log_text(self.root)
        self.assertEqual(log.count("Machine: host "), 1, log)
        self.assertNotIn("MacBookPro16,1", log)

    def test_no_smc_answers_empty_lists_and_minus_one(self):
        self.assertEqual(self.call("supportedFans:reply:", FANS), [[]])
        self.assertEqual(self.call("armSensors:reply:", FANS), [[]])
        self.assertEqual(self.call("supportedSensors:reply:", SENSORS + FANS), [{"sensors": [], "fans": []}])
        self.assertEqual(self.call("sensors:reply:", SENSORS + FANS),
                         [[{"key": c["key"], "value": -1.0} for c in SENSORS + FANS]])

    def test_process_lists_are_this_computers(self):
        c = WireClient(self.root)
        self.addCleanup(c.close)
        c.call("exists:")
        c.start(1)
        pushes = c.wait_pushes(lambda p: any(x.get("type") == "1" and x.get("processes") for _, x in p))
        lists = [x["processes"] for _, x in pushes if x.get("type") == "1" and x.get("processes")]
        self.assertTrue(lists, pushes)
        self.assertGreater(len(lists[-1]), 1)

    def test_smart_disks_are_this_computers(self):
        c = WireClient(self.root)
        self.addCleanup(c.close)
        c.send("smartTemps")
        (_, sensors), = c.wait_pushes(lambda p: len(p) >= 1)
        self.assertEqual(sensors["type"], "32")
        candidates = host_disk_candidates()
        if not candidates:
            self.assertEqual(sensors["sensors"], [])
            self.skipTest("no ATA or NVMe disk on this host: nothing to compare with smartctl")
        if os.geteuid() != 0 or not shutil.which("smartctl"):
            self.skipTest("comparing with smartctl needs root and smartctl")
        theirs = {}
        for device in candidates:
            report = smartctl(device)
            serial = report.get("serial_number")
            if serial and "temperature" in report:
                theirs[serial.strip()] = report["temperature"].get("current")
        ours = {s["key"]: int(s["temperature"]) for s in sensors["sensors"] if "temperature" in s}
        # Every disk read here is one that smartctl reads too, at about the same temperature.
        self.assertLessEqual(set(ours), set(theirs), (ours, theirs))
        for serial, degrees in ours.items():
            if theirs[serial] is not None:
                self.assertLessEqual(abs(degrees - theirs[serial]), 2, (serial, degrees, theirs[serial]))


# Runs the daemon in a mount namespace of its own where /sys/class/dmi/id holds the strings given:
# every other /sys/class folder is bound back in place, so the rest of the host stays as it is.
WITH_DMI = r"""
set -e
scratch=$1; shift
mkdir "$scratch/class"
mount --bind /sys/class "$scratch/class"
mount -t tmpfs tmpfs /sys/class
for entry in "$scratch"/class/*; do
    name=${entry##*/}
    [ "$name" = dmi ] && continue
    mkdir "/sys/class/$name"
    mount --bind "$entry" "/sys/class/$name"
done
mkdir -p /sys/class/dmi/id
cp "$scratch"/dmi/* /sys/class/dmi/id/
exec "$@"
"""


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root and unshare for a mount namespace")
class HostMachineStrings(unittest.TestCase):
    def test_the_firmwares_strings_cannot_forge_or_clear_log_lines(self):
        # The maker and model come from the firmware (a virtual machine's owner sets them at will):
        # control bytes and text that reads like one of the log's escapes reach the log only escaped.
        root = Root()
        self.addCleanup(root.cleanup)
        scratch = Root()
        self.addCleanup(scratch.cleanup)
        os.makedirs(scratch("/dmi"))
        strings = {"sys_vendor": b"Evil\\x1b[2J\x1b[2J\x07Corp\r\n", "product_name": b"Model \\n9\x1b]0;owned\x07\n",
                   "board_name": b"Board\n"}
        for name, value in strings.items():
            with open(scratch("/dmi/" + name), "wb") as f:
                f.write(value)
        daemon = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", WITH_DMI, "sh", scratch.path,
                                   program("KorvaneHelper")], env=root.env(KORVANE_MACHINE="host"),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def stop():
            daemon.kill()
            daemon.wait()
            daemon.stderr.close()
        self.addCleanup(stop)
        self.assertTrue(wait_for(lambda: "Daemon started" in rolling_log_text(root) or daemon.poll() is not None,
                                 timeout=20), rolling_log_text(root))
        log = rolling_log_text(root)
        machine = [line for line in log.splitlines() if "Machine: host " in line]
        self.assertEqual(len(machine), 1, log)
        # The firmware's control bytes are gone; its backslashes are doubled, so they read as text.
        self.assertTrue(machine[0].endswith("Machine: host Evil\\\\x1b[2J[2JCorp Model \\\\n9]0;owned"), machine[0])
        self.assertNotRegex(log, "[\x00-\x09\x0b-\x1f\x7f]")


if __name__ == "__main__":
    unittest.main()
