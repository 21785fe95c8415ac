"""The daemon's distributed notifications, on a private bus standing in for the system bus."""

import subprocess
import threading
import time
import unittest

from korvane import Daemon, PrivateBus, Root, client


class ReadyNotification(unittest.TestCase):
    def setUp(self):
        self.root = Root()
        self.root.admit_client()
        self.bus = PrivateBus(self.root("/run/test-bus"))

    def tearDown(self):
        self.bus.close()
        self.root.cleanup()

    def test_ready_is_posted_once_about_a_second_after_start_and_reset_fans_is_harmless(self):
        monitor = self.bus.monitor()
        seen = []  # (seconds after start, line)
        started = []

        listening = threading.Event()

        def read():
            for line in monitor.stdout:
                if "member=Marker" in line:
                    listening.set()
                if "KorvaneDaemonXPCReady" in line and started:
                    seen.append(time.monotonic() - started[0])

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        # The monitor says nothing when it is ready: a marker it prints shows it is.
        for _ in range(40):
            subprocess.run(["dbus-send", "--address=" + self.bus.address, "--type=signal", "/",
                            "com.dunmere.korvane.Test.Marker"], check=True)
            if listening.wait(0.5):
                break
        self.assertTrue(listening.is_set(), "the monitor never showed a marker")
        started.append(time.monotonic())
        daemon = Daemon(self.root, env=self.root.env(DBUS_SYSTEM_BUS_ADDRESS=self.bus.address)).wait_ready()
        try:
            time.sleep(3)
            # The fan reset notification is observed and changes nothing.
            subprocess.run(["dbus-send", "--address=" + self.bus.address, "--type=signal",
                            "/com/dunmere/korvane/Notification", "com.dunmere.korvane.Notification.Posted",
                            "string:Korvane-Daemon-ResetFans", "string:"], check=True)
            _, lines, _ = client(self.root, "call", "exists:")
            self.assertEqual(lines, [{"reply": [True]}])
            status, _ = daemon.terminate()
            self.assertEqual(status, 0)
        finally:
            daemon.kill()
            monitor.terminate()
            monitor.wait()
            monitor.stdout.close()
        self.assertEqual(len(seen), 1, seen)
        self.assertGreater(seen[0], 0.9)
        self.assertLess(seen[0], 2.5)


if __name__ == "__main__":
    unittest.main()
