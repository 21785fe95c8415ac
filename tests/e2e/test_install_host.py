"""An install into the real root "/" runs the daemon on this computer unless a machine is named.

The install runs in a mount namespace of its own, chrooted into a tree whose "/" is a fresh tmpfs with
this system's /usr, /etc, /proc, /sys and /dev: there the platform root is the real "/", and nothing of
the host's own root is touched. The setup app's authority runs Plantwell through pkexec, which clears
the environment; a stand-in pkexec does the same (env -i with pkexec's own few variables). The setup
window's own way there, through the real app, is in setup_window_test.
"""

import base64
import json
import os
import plistlib
import shutil
import subprocess
import tempfile
import unittest

from install_support import BIN, LABEL, MAKE_TREE, SOURCE, pkexec_stand_in

# Runs in the namespace: builds the tree, installs twice (through the stand-in pkexec with a machine
# in the caller's environment, then by hand naming a machine), and prints, after each, the enabled
# record, the daemon's first log line and its answer to version:. Every daemon is unloaded at the end.
SCRIPT = MAKE_TREE + r"""
set -e
T="$1"; SETUP="$2"
make_tree "$T"
mkdir "$T/setup"
cp -a "$SETUP/." "$T/setup/"
chown -R 0:0 "$T/setup"; chmod 755 "$T/setup"

report() {
    chroot "$T" /bin/sh -c '
        echo "record $(base64 -w0 /var/lib/korvane/launchd/enabled/'"$LABEL"'.plist)"
        for i in $(seq 1 100); do
            /setup/korvane-client call version: > /tmp/version 2>/dev/null && break; sleep 0.1
        done
        echo "version $(cat /tmp/version)"
        log=$(ls /Library/Logs/Korvane/Daemon/KorvaneHelper*.log | head -n 1)
        for i in $(seq 1 50); do grep -q Machine: "$log" && break; sleep 0.1; done
        echo "first $(grep -m1 . "$log")"
        /setup/launchctl unload /Library/LaunchDaemons/'"$LABEL"'.plist
        rm -rf /Library/Logs'
}

chroot "$T" /usr/bin/env KORVANE_MACHINE=/setup/machine.plist /setup/pkexec /setup/Plantwell
mkdir -p "$T/Library/Application Support/Korvane Helper"
echo '<plist><dict><key>Executables</key><array><string>/setup/korvane-client</string></array></dict></plist>' \
    > "$T/Library/Application Support/Korvane Helper/ClientRequirement.plist"
report
chroot "$T" /usr/bin/env KORVANE_MACHINE=/setup/machine.plist /setup/Plantwell
report
"""


@unittest.skipUnless(os.geteuid() == 0, "Plantwell installs as root")
class RealRootTest(unittest.TestCase):
    def test_pkexec_installs_for_this_computer_and_a_named_machine_is_kept(self):
        base = tempfile.mkdtemp(prefix="korvane-realroot-")
        self.addCleanup(shutil.rmtree, base, True)
        setup = os.path.join(base, "setup")
        tree = os.path.join(base, "tree")
        os.makedirs(setup)
        os.makedirs(tree)
        for program in ("Plantwell", "launchctl", "KorvaneHelper", "korvane-client"):
            shutil.copy2(os.path.join(BIN, program), os.path.join(setup, program))
        shutil.copy(os.path.join(SOURCE, "Targets/Setup/Resources", LABEL + ".plist"), setup)
        shutil.copy(os.path.join(SOURCE, "Machines", "AppleSiliconDesktop.plist"), os.path.join(setup, "machine.plist"))
        with open(os.path.join(setup, "pkexec"), "w") as f:
            f.write(pkexec_stand_in())
        os.chmod(os.path.join(setup, "pkexec"), 0o755)

        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", SCRIPT, "sh", tree, setup],
                           env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LABEL": LABEL},
                           capture_output=True, text=True, timeout=180)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = [line.split(" ", 1) for line in r.stdout.splitlines()]
        self.assertEqual([kind for kind, _ in lines], ["record", "version", "first"] * 2, r.stdout)

        for (_, record), (_, version), (_, first), machine, says in (
                (lines[0], lines[1], lines[2], "host", "Machine setting: host"),
                (lines[3], lines[4], lines[5], "/setup/machine.plist", "Machine setting: /setup/machine.plist")):
            with self.subTest(machine=machine):
                settings = plistlib.loads(base64.b64decode(record))["PlatformSettings"]
                self.assertEqual(settings, {"KORVANE_MACHINE": machine})
                self.assertTrue(first.endswith(says), first)
                self.assertEqual(json.loads(version), {"reply": [6.6, 1177]})


if __name__ == "__main__":
    unittest.main()
