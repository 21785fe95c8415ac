"""The uptime history the daemon keeps, read back with the sqlite3 tool."""

import os
import random
import sqlite3
import subprocess
import threading
import time
import unittest

from korvane import Daemon, Root

UPTIME_DB = "/Library/Application Support/Korvane 6/uptime.db"
SCHEMA = ("CREATE TABLE uptime (boot double NOT NULL DEFAULT 0, shutdown double NOT NULL DEFAULT 0);\n"
          "CREATE TABLE sleep (start double NOT NULL DEFAULT 0, end double NOT NULL DEFAULT 0);\n")


def proc_stat_btime():
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("btime "):
                return int(line.split()[1])
    raise AssertionError("no btime in /proc/stat")


def boot_id():
    with open("/proc/sys/kernel/random/boot_id") as f:
        return f.read().strip()


class UptimeHistory(unittest.TestCase):
    def setUp(self):
        self.root = Root()
        self.db = self.root(UPTIME_DB)
        self.daemons = []

    def tearDown(self):
        for d in self.daemons:
            d.kill()
        self.root.cleanup()

    def start(self):
        d = Daemon(self.root)
        self.daemons.append(d)
        return d.wait_ready()

    def sqlite(self, sql):
        return subprocess.run(["sqlite3", self.db, sql], capture_output=True, text=True, check=True).stdout

    def rows(self):
        return [tuple(float(x) for x in line.split("|")) for line in self.sqlite("select boot, shutdown from uptime").split()]

    def test_one_boot_row_across_restarts_and_sigterm_writes_the_shutdown(self):
        btime = proc_stat_btime()
        daemon = self.start()
        self.assertEqual(self.sqlite(".schema"), SCHEMA)
        self.assertEqual(oct(os.stat(os.path.dirname(self.db)).st_mode & 0o777), "0o755")
        self.assertEqual(self.rows(), [(btime, 0.0)])

        before = time.time()
        status, _ = daemon.terminate()
        self.assertEqual(status, 0)
        [(boot, first_shutdown)] = self.rows()
        self.assertEqual(boot, btime)
        self.assertGreaterEqual(first_shutdown, before - 1)
        self.assertLessEqual(first_shutdown, time.time() + 1)

        # A restart in the same boot finds its row; the next SIGTERM's time replaces the last one.
        time.sleep(0.05)
        daemon = self.start()
        self.assertEqual(self.rows(), [(btime, first_shutdown)])
        self.assertEqual(daemon.terminate()[0], 0)
        [(boot, second_shutdown)] = self.rows()
        self.assertGreater(second_shutdown, first_shutdown)
        self.assertEqual(self.sqlite("select count(*) from sleep"), "0\n")
        self.assertEqual(self.sqlite("PRAGMA integrity_check"), "ok\n")

    def test_a_stepped_clock_does_not_start_a_new_boot_row(self):
        # As if the first run had read btime before the wall clock was stepped forward 100 s: the boot
        # row and the daemon's record of this boot hold the earlier reading, /proc/stat the later one.
        self.assertEqual(self.start().terminate()[0], 0)
        earlier = proc_stat_btime() - 100
        self.sqlite("update uptime set boot = %d" % earlier)
        record = self.root("/run/korvane/boottime")
        with open(record, "w") as f:
            f.write("%s %d\n" % (boot_id(), earlier))

        self.assertEqual(self.start().terminate()[0], 0)
        rows = self.rows()
        self.assertEqual(len(rows), 1, rows)
        self.assertEqual(rows[0][0], earlier)
        self.assertGreater(rows[0][1], 0)

    def test_a_reader_holding_the_file_delays_the_shutdown_write_but_loses_nothing(self):
        daemon = self.start()
        reader = sqlite3.connect(self.db, isolation_level=None, check_same_thread=False)
        reader.execute("begin")
        reader.execute("select * from uptime").fetchall()  # holds a shared lock

        release = threading.Timer(0.8, lambda: reader.execute("commit"))
        release.start()
        before = time.time()
        status, seconds = daemon.terminate(timeout=10)
        release.join()
        reader.close()
        self.assertEqual(status, 0)
        self.assertGreater(seconds, 0.5)  # the write waited for the reader
        [(_, shutdown)] = self.rows()
        self.assertGreaterEqual(shutdown, before - 1)

    def test_kill_9_in_the_middle_of_work_leaves_a_sound_file(self):
        rng = random.Random(4)
        for attempt in range(12):
            daemon = Daemon(self.root)
            self.daemons.append(daemon)
            time.sleep(rng.uniform(0, 0.05))
            daemon.kill()
            if os.path.exists(self.db):
                self.assertEqual(self.sqlite("PRAGMA integrity_check"), "ok\n", "attempt %d" % attempt)
                # Killed before the table was made, the file may still be empty.
                if self.sqlite("select count(*) from sqlite_master where name = 'uptime'") == "1\n":
                    self.assertLessEqual(len(self.rows()), 1)
        # The next daemon carries on with the same file and the same single row.
        self.assertEqual(self.start().terminate()[0], 0)
        self.assertEqual(self.sqlite("PRAGMA integrity_check"), "ok\n")
        self.assertEqual(len(self.rows()), 1)


if __name__ == "__main__":
    unittest.main()
