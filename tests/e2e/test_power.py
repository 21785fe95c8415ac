"""The battery payload, power-source pushes, sleep and wake: the real daemon under a temporary root,
with simulated machines, logind on a private bus, and sysfs trees under umockdev compared with acpi."""

import os
import plistlib
import queue
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest

from korvane import Daemon, PrivateBus, Root, WireClient, program, rolling_log_text, wait_for

UPTIME_DB = "/Library/Application Support/Korvane 6/uptime.db"


def internal(name, state="AC Power", charging=False, serial=None, charge=80):
    d = {"Name": name, "Transport Type": "Internal", "Type": "InternalBattery", "Power Source State": state,
         "Is Charging": charging, "Current Capacity": charge, "Time to Empty": 0 if state == "AC Power" else 200,
         "Time to Full Charge": 60 if charging else 0}
    if serial:
        d["Hardware Serial Number"] = serial
    return d


def built_in_machine():
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "Machines", "BuiltIn.plist"), "rb") as f:
        return plistlib.load(f)


USB_UPS = {"Name": "Back-UPS", "Transport Type": "USB", "Type": "UPS", "Power Source State": "AC Power",
           "Current Capacity": 100}


class PowerDaemon(unittest.TestCase):
    """A daemon on a machine description of the test's own, rewritten as the test goes."""

    def setUp(self):
        self.root = Root()
        self.root.write_requirement([os.path.realpath(sys.executable), program("korvane-client")])
        self.machine_path = self.root("/machine.plist")
        self.daemons, self.clients = [], []

    def tearDown(self):
        for c in self.clients:
            c.close()
        for d in self.daemons:
            d.kill()
        self.root.cleanup()

    def write_machine(self, sources, asleep=False):
        machine = built_in_machine()
        if sources is None:
            machine.pop("PowerSources", None)
        else:
            machine["PowerSources"] = sources
        machine["Asleep"] = asleep
        temporary = self.machine_path + ".new"
        with open(temporary, "wb") as f:
            plistlib.dump(machine, f)
        os.replace(temporary, self.machine_path)

    def start(self, sources):
        self.write_machine(sources)
        before = time.time()
        d = Daemon(self.root, env=self.root.env(KORVANE_MACHINE=self.machine_path))
        self.daemons.append(d)
        d.wait_ready()
        return d, before

    def client(self):
        c = WireClient(self.root)
        self.clients.append(c)
        return c

    def first_battery_payload(self, c):
        c.start(128)
        pushes = c.wait_pushes(lambda p: any(x.get("type") == "128" for _, x in p))
        return next(x for _, x in pushes if x.get("type") == "128")

    def sqlite(self, sql):
        return subprocess.run(["sqlite3", "-cmd", ".timeout 5000", self.root(UPTIME_DB), sql], capture_output=True, text=True,
                              check=True).stdout.split()

    def test_the_payload_names_the_internal_battery_with_its_source_and_time(self):
        _, before = self.start([internal(" InternalBattery-0"), USB_UPS])
        payload = self.first_battery_payload(self.client())
        battery = payload["battery"]
        self.assertEqual(payload["type"], "128")
        self.assertEqual(battery["key"], "InternalBattery-0")
        self.assertIs(type(battery["source"]), int)
        self.assertEqual(battery["source"], 1)
        self.assertIs(type(battery["time"]), float)
        self.assertTrue(before <= battery["time"] <= time.time(), battery)
        self.assertIs(type(battery["sleep"]), float)
        self.assertEqual(battery["sleep"], 0.0)

    def test_without_power_sources_the_payload_holds_only_its_type(self):
        for sources in ([], None):
            with self.subTest(sources=sources):
                d, _ = self.start(sources)
                self.assertEqual(self.first_battery_payload(self.client()), {"type": "128"})
                d.kill()

    def test_wrong_power_sections_read_as_neutral_values_with_one_log_line(self):
        machine = built_in_machine()
        machine.update(PowerSources="junk", PowerAdapter=[96], Asleep=3)
        with open(self.machine_path, "wb") as f:
            plistlib.dump(machine, f)
        daemon = Daemon(self.root, env=self.root.env(KORVANE_MACHINE=self.machine_path))
        self.daemons.append(daemon)
        daemon.wait_ready()
        holder = self.client()
        self.assertEqual(self.first_battery_payload(holder), {"type": "128"})
        def told():
            return [line for line in rolling_log_text(self.root).splitlines() if "read as neutral values" in line]
        self.assertTrue(wait_for(told, timeout=10))  # the log is written on a thread of its own
        lines = told()
        self.assertEqual(len(lines), 1, lines)
        for section in ("PowerSources is not an array", "PowerAdapter is not a dictionary", "Asleep is not a boolean"):
            self.assertIn(section, lines[0])

        # Entries of the wrong shape or with unreadable numbers: skipped or clamped, never fatal.
        mark = time.monotonic()
        self.write_machine([1, {"Name": " ", "Transport Type": "Internal", "Power Source ID": float("inf")},
                            {"Name": "B", "Transport Type": "Internal", "Power Source State": 5,
                             "Current Capacity": float("nan"), "Time to Empty": 1e300, "Is Charging": "yes"}])
        holder.wait_pushes(lambda p: any(x.get("type") == "128" and t >= mark for t, x in p))
        battery = holder.pushes_of("128", since=mark)[0][1]["battery"]
        self.assertEqual((battery["key"], battery["source"]), ("B", 0))
        status, _ = daemon.terminate()
        self.assertEqual(status, 0)

    def test_the_built_in_laptop_is_keyed_by_its_serial(self):
        d = Daemon(self.root)
        self.daemons.append(d)
        d.wait_ready()
        battery = self.first_battery_payload(self.client())["battery"]
        self.assertEqual((battery["key"], battery["source"]), ("D869327020BKFJJ2S", 0))

    def test_another_process_holding_the_uptime_file_across_sleep_and_wake_stops_no_push_and_loses_no_row(self):
        daemon, _ = self.start([internal("InternalBattery-0", state="Battery Power")])
        cpu = self.client()
        cpu.start(1)
        cpu.wait_pushes(lambda p: any(x.get("type") == "1" for _, x in p))

        holder = subprocess.Popen(["sqlite3", self.root(UPTIME_DB)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        holder.stdin.write("BEGIN EXCLUSIVE;\nSELECT 'held';\n")
        holder.stdin.flush()
        self.assertEqual(holder.stdout.readline().strip(), "held")
        mark = time.monotonic()
        asleep_at = time.time()
        self.write_machine([internal("InternalBattery-0", state="Battery Power")], asleep=True)
        time.sleep(3)
        self.write_machine([internal("InternalBattery-0", state="Battery Power")], asleep=False)
        # Each row has said once that it waits; the file stays held past the 5-s busy timeout.
        self.assertTrue(wait_for(lambda: rolling_log_text(self.root).count("is locked by another process") >= 2, timeout=15))
        time.sleep(max(0.0, mark + 6.5 - time.monotonic()))
        holder.stdin.write("COMMIT;\n")
        holder.stdin.close()
        self.assertEqual(holder.wait(timeout=10), 0)
        holder.stdout.close()
        released = time.monotonic()

        self.assertTrue(wait_for(lambda: self.sqlite("select count(*) from sleep") == ["1"], timeout=10))
        written = time.monotonic()
        start, end = (float(x) for x in self.sqlite("select start, end from sleep")[0].split("|"))
        shutdown = float(self.sqlite("select shutdown from uptime")[0])
        self.assertEqual(shutdown, start)
        self.assertTrue(asleep_at <= start < end, (asleep_at, start, end))
        self.assertGreater(end - start, 2)
        log = rolling_log_text(self.root)
        self.assertEqual(log.count("is locked by another process"), 2, log)
        # sqlite3 prints 15 digits, so a value it shows can round to the next millisecond.
        kept = re.search(r"the sleep from ([0-9.]+) to ([0-9.]+) is kept", log)
        self.assertIsNotNone(kept, log)
        self.assertAlmostEqual(float(kept.group(1)), start, delta=0.0015)
        self.assertAlmostEqual(float(kept.group(2)), end, delta=0.0015)

        # The CPU lists kept their 2-s pace all along (a blocked main queue stops them for the 5-s
        # busy timeout of each write).
        times = [t for t, _ in cpu.pushes_of("1", since=mark - 2)] + [written]
        self.assertGreater(len(times), 5)
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertLess(max(gaps), 4.5, gaps)
        self.assertLess(written - released, 2 + 2.5)  # the next try after the lock goes
        self.assertEqual(daemon.terminate()[0], 0)
        self.assertGreater(float(self.sqlite("select shutdown from uptime")[0]), end)

    def test_source_changes_push_to_holders_of_128_only(self):
        self.start([internal("InternalBattery-0", charging=True)])
        holder, other = self.client(), self.client()
        first = self.first_battery_payload(holder)
        other.start(1)
        other.wait_pushes(lambda p: any(x.get("type") == "1" for _, x in p))

        mark = time.monotonic()
        self.write_machine([internal("InternalBattery-0", charging=False)])  # charging stops: no push
        time.sleep(1.5)
        self.assertEqual(holder.pushes_of("128", since=mark), [])

        mark = time.monotonic()
        self.write_machine([internal("InternalBattery-0", state="Battery Power")])
        holder.wait_pushes(lambda p: any(x.get("type") == "128" and t >= mark for t, x in p))
        time.sleep(0.5)
        pushed = holder.pushes_of("128", since=mark)
        self.assertEqual(len(pushed), 1)
        battery = pushed[0][1]["battery"]
        self.assertEqual(battery["source"], 0)
        self.assertGreater(battery["time"], first["battery"]["time"])
        self.assertEqual(other.pushes_of("128"), [])

        holder.stop(128)
        time.sleep(0.3)
        mark = time.monotonic()
        self.write_machine([internal("InternalBattery-0")])
        time.sleep(1.5)
        self.assertEqual(holder.pushes_of("128", since=mark), [])

    def test_a_simulated_sleep_writes_the_uptime_rows_and_the_sleep_reaches_the_payload(self):
        daemon, _ = self.start([internal("InternalBattery-0", state="Battery Power")])
        holder = self.client()
        self.first_battery_payload(holder)

        asleep_at = time.time()
        self.write_machine([internal("InternalBattery-0", state="Battery Power")], asleep=True)
        self.assertTrue(wait_for(lambda: float(self.sqlite("select shutdown from uptime")[0]) > 0, timeout=10))
        seen_at = time.time()
        shutdown = float(self.sqlite("select shutdown from uptime")[0])
        self.assertTrue(asleep_at <= shutdown <= seen_at, (asleep_at, shutdown, seen_at))
        time.sleep(2)
        self.write_machine([internal("InternalBattery-0", state="Battery Power")], asleep=False)
        self.assertTrue(wait_for(lambda: self.sqlite("select count(*) from sleep") == ["1"], timeout=10))
        start, end = (float(x) for x in self.sqlite("select start, end from sleep")[0].split("|"))
        # Both are read from the clock as the sleep begins, one right after the other.
        self.assertLess(abs(start - shutdown), 0.01)
        self.assertGreater(end - start, 1.9)

        late = self.client()
        slept = self.first_battery_payload(late)["battery"]["sleep"]
        self.assertLess(abs(slept - (end - start)), 0.25)

        mark = time.monotonic()
        self.write_machine([internal("InternalBattery-0")])  # plugged in
        holder.wait_pushes(lambda p: any(x.get("type") == "128" and t >= mark for t, x in p))
        self.assertEqual(holder.pushes_of("128", since=mark)[0][1]["battery"]["sleep"], 0.0)

        status, _ = daemon.terminate()
        self.assertEqual(status, 0)
        self.assertGreater(float(self.sqlite("select shutdown from uptime")[0]), end)


class FakeLogind:
    """Our logind on a private bus (korvane-fake-login1); its lines arrive through a queue."""

    def __init__(self, address, *options):
        self.process = subprocess.Popen([program("korvane-fake-login1"), address, *options], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.strip())

    def next_line(self, timeout=10):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def tell(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def close(self):
        if self.process.stdin and not self.process.stdin.closed:
            self.process.stdin.close()
        self.process.wait(timeout=5)
        self.process.stdout.close()


class LogindSleep(unittest.TestCase):
    """Host mode: sleep and wake from a logind of our own on a private system bus."""

    def setUp(self):
        self.root = Root()
        self.bus = PrivateBus(self.root("/bus"))
        self.logind = FakeLogind(self.bus.address)
        self.assertEqual(self.next_line(), "ready")
        self.daemon = Daemon(self.root, env=self.root.env(KORVANE_MACHINE="host",
                                                          DBUS_SYSTEM_BUS_ADDRESS=self.bus.address))
        self.daemon.wait_ready()

    def tearDown(self):
        self.daemon.kill()
        self.logind.close()
        self.bus.close()
        self.root.cleanup()

    def next_line(self, timeout=10):
        return self.logind.next_line(timeout)

    def tell(self, command):
        self.logind.tell(command)

    def sqlite(self, sql):
        return subprocess.run(["sqlite3", "-cmd", ".timeout 5000", self.root(UPTIME_DB), sql], capture_output=True, text=True,
                              check=True).stdout.split()

    def power_thread_wakeups(self):
        """Context switches of the daemon's logind watcher. (The uevent reader is left out: it wakes for
        every device event of the machine, such as the links that tests running beside this one make,
        and looks at each only to pass it over.)"""
        total, found = 0, set()
        folder = "/proc/%d/task" % self.daemon.process.pid
        for tid in os.listdir(folder):
            try:
                with open(os.path.join(folder, tid, "comm")) as f:
                    name = f.read().strip()
                if name != "korvane-logind":
                    continue
                with open(os.path.join(folder, tid, "status")) as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                            total += int(line.split()[1])
                found.add(name)
            except OSError:
                pass
        return found, total

    def test_the_delay_lock_is_let_go_only_after_the_shutdown_is_written_and_taken_again_after_wake(self):
        self.assertEqual(self.next_line(), "inhibit sleep KorvaneHelper delay")
        self.assertEqual(self.sqlite("select shutdown from uptime"), ["0.0"])

        # Between changes the power work sleeps.
        threads, before = self.power_thread_wakeups()
        self.assertIn("korvane-logind", threads)
        time.sleep(3)
        self.assertEqual(self.power_thread_wakeups()[1], before)

        # The same signal from a name that is not logind changes nothing.
        subprocess.run(["dbus-send", "--address=" + self.bus.address, "--type=signal", "/org/freedesktop/login1",
                        "org.freedesktop.login1.Manager.PrepareForSleep", "boolean:true"], check=True)
        self.assertIsNone(self.next_line(timeout=1.5))
        self.assertEqual(self.sqlite("select shutdown from uptime"), ["0.0"])

        self.tell("sleep")
        released = self.next_line()
        self.assertTrue(released and released.startswith("released "), released)
        shutdown = float(self.sqlite("select shutdown from uptime")[0])
        self.assertGreater(shutdown, 0)
        self.assertLessEqual(shutdown, float(released.split()[1]))

        time.sleep(1)
        self.tell("wake")
        self.assertEqual(self.next_line(), "inhibit sleep KorvaneHelper delay")
        self.assertTrue(wait_for(lambda: self.sqlite("select count(*) from sleep") == ["1"], timeout=10))
        start, end = (float(x) for x in self.sqlite("select start, end from sleep")[0].split("|"))
        self.assertGreater(end - start, 0.9)
        status, _ = self.daemon.terminate()
        self.assertEqual(status, 0)

    def test_a_failing_database_write_still_lets_the_sleep_go(self):
        self.assertEqual(self.next_line(), "inhibit sleep KorvaneHelper delay")
        with open(self.root(UPTIME_DB), "r+b") as f:
            f.write(b"not a database" * 512)
        self.tell("sleep")
        released = self.next_line()
        self.assertTrue(released and released.startswith("released "), released)
        self.tell("wake")
        self.assertEqual(self.next_line(), "inhibit sleep KorvaneHelper delay")
        self.assertTrue(self.daemon.alive())
        status, _ = self.daemon.terminate()
        self.assertEqual(status, 0)

    def test_a_restarted_logind_is_followed_and_a_malformed_announcement_is_ignored(self):
        self.assertEqual(self.next_line(), "inhibit sleep KorvaneHelper delay")
        self.tell("odd")  # PrepareForSleep from logind itself, with a string for the boolean
        self.assertIsNone(self.next_line(timeout=1.5))
        self.assertEqual(self.sqlite("select shutdown from uptime"), ["0.0"])

        # The new logind leaves the first call for a lock unanswered: the lock is asked for again.
        self.tell("quit")
        self.logind.close()
        self.logind = FakeLogind(self.bus.address, "--ignore-first")
        self.assertEqual(self.next_line(), "ready")
        self.assertEqual(self.next_line(), "ignored sleep KorvaneHelper delay")
        self.assertEqual(self.next_line(timeout=15), "inhibit sleep KorvaneHelper delay")
        self.tell("sleep")
        released = self.next_line()
        self.assertTrue(released and released.startswith("released "), released)
        self.assertGreater(float(self.sqlite("select shutdown from uptime")[0]), 0)


class LogindLater(unittest.TestCase):
    """Host mode with no system bus at start: the daemon runs quietly and takes its lock once logind is there."""

    def setUp(self):
        self.root = Root()
        self.bus = self.logind = None

    def tearDown(self):
        self.daemon.kill()
        if self.logind:
            self.logind.close()
        if self.bus:
            self.bus.close()
        self.root.cleanup()

    def test_the_lock_is_taken_once_the_bus_and_logind_arrive(self):
        folder = self.root("/bus")
        self.daemon = Daemon(self.root, env=self.root.env(KORVANE_MACHINE="host",
                                                          DBUS_SYSTEM_BUS_ADDRESS="unix:path=%s/bus" % folder))
        self.daemon.wait_ready()
        time.sleep(1)
        self.bus = PrivateBus(folder)
        self.logind = FakeLogind(self.bus.address)
        self.assertEqual(self.logind.next_line(), "ready")
        self.assertEqual(self.logind.next_line(timeout=20), "inhibit sleep KorvaneHelper delay")
        self.logind.tell("sleep")
        released = self.logind.next_line()
        self.assertTrue(released and released.startswith("released "), released)
        status, _ = self.daemon.terminate()
        self.assertEqual(status, 0)


def umockdev_tree(supplies):
    """A umockdev description of power supplies: name -> attributes (the uevent carries the same), and
    the device folder the supply hangs below under "device"."""
    blocks = []
    for i, (name, attributes) in enumerate(supplies.items()):
        attributes = dict(attributes)
        device = attributes.pop("device", "/devices/platform/power%d" % i)
        lines = ["P: %s/power_supply/%s" % (device, name), "E: SUBSYSTEM=power_supply",
                 "E: POWER_SUPPLY_NAME=%s" % name]
        lines += ["E: POWER_SUPPLY_%s=%s" % (k.upper(), v) for k, v in attributes.items()]
        lines += ["A: %s=%s" % (k, v) for k, v in attributes.items()]
        blocks.append("\n".join(lines))
    return "\n\n".join(blocks) + "\n"


TWO_BATTERIES = {
    "AC": {"type": "Mains", "online": 0},
    "BAT0": {"type": "Battery", "status": "Discharging", "present": 1, "capacity": 74, "serial_number": 4711,
             "energy_full_design": 57000000, "energy_full": 51300000, "energy_now": 37962000, "power_now": 7300000,
             "cycle_count": "junk", "voltage_now": "-x"},
    "BAT1": {"type": "Battery", "status": "Discharging", "present": 1, "capacity": 25,
             "charge_full_design": 4400000, "charge_full": 4000000, "charge_now": 1000000, "current_now": 2000000,
             "voltage_now": 11000000, "serial_number": ""},
    "BAT2": {"type": "Battery", "present": 0},
    "hid-dc:2c:26:aa:bb:cc-battery": {"type": "Battery", "scope": "Device", "capacity": 55, "model_name": "Mouse",
                                      "status": "Discharging", "present": 1},
}
ONE_CHARGING = {
    "ADP1": {"type": "Mains", "online": 1},
    "BAT0": {"type": "Battery", "status": "Charging", "present": 1, "capacity": 40, "cycle_count": 212,
             "charge_full_design": 5000000, "charge_full": 4500000, "charge_now": 1800000, "current_now": 1350000,
             "voltage_now": 12100000},
}

# A UPS on USB, on its battery, beside a laptop on mains.
WITH_USB_UPS = {
    "ADP1": {"type": "Mains", "online": 1},
    "BAT0": {"type": "Battery", "status": "Full", "present": 1, "capacity": 100},
    "hid-ups": {"type": "UPS", "status": "Discharging", "present": 1, "capacity": 83, "time_to_empty_now": 1500,
                "device": "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/0003:051D:0002.0001"},
}


@unittest.skipUnless(shutil.which("umockdev-run") and shutil.which("acpi"), "umockdev-run and acpi are needed")
class SysfsUnderUmockdev(unittest.TestCase):
    def setUp(self):
        self.root = Root()
        self.root.admit_client()

    def tearDown(self):
        self.root.cleanup()

    def run_on(self, supplies, *command):
        tree = self.root("/tree.umockdev")
        with open(tree, "w") as f:
            f.write(umockdev_tree(supplies))
        return subprocess.run(["umockdev-run", "-d", tree, "--", *command], env=self.root.env(KORVANE_MACHINE="host"),
                              capture_output=True, text=True, timeout=60)

    def items(self, supplies):
        import json
        out = self.run_on(supplies, program("korvane-battery-probe")).stdout
        return [json.loads(line) for line in out.splitlines()]

    def acpi(self, supplies):
        """acpi's batteries, in its numbering: percentage, minutes (None when unknown), health."""
        batteries = {}
        for line in self.run_on(supplies, "acpi", "-b", "-i").stdout.splitlines():
            m = re.match(r"Battery (\d+): \w[\w ]*, (\d+)%(?:, (\d+):(\d+):(\d+) (?:remaining|until charged))?", line)
            if m:
                minutes = int(m.group(3)) * 60 + int(m.group(4)) if m.group(3) else None
                batteries.setdefault(int(m.group(1)), {}).update(percentage=int(m.group(2)), minutes=minutes)
            m = re.match(r"Battery (\d+): design capacity .* = (\d+)%", line)
            if m:
                batteries.setdefault(int(m.group(1)), {})["health"] = int(m.group(2))
        return batteries

    def system_batteries(self, supplies):
        """Battery supplies of system scope in name order: acpi numbers them so."""
        return [n for n in sorted(supplies) if supplies[n]["type"] == "Battery" and supplies[n].get("scope") != "Device"]

    def test_items_agree_with_acpi_on_charge_minutes_and_health(self):
        for supplies in (TWO_BATTERIES, ONE_CHARGING):
            with self.subTest(supplies=sorted(supplies)):
                ours = {i["key"]: i for i in self.items(supplies) if i["type"] == 0}
                theirs = self.acpi(supplies)
                present = [n for n in self.system_batteries(supplies) if supplies[n].get("present") != 0]
                self.assertEqual(len(ours), len(present))
                for index, name in enumerate(self.system_batteries(supplies)):
                    if name not in present:
                        continue
                    serial = str(supplies[name].get("serial_number", ""))
                    item = ours[serial or name]
                    self.assertEqual(item["percentage"], theirs[index]["percentage"], name)
                    self.assertLessEqual(abs(item["time"] - theirs[index]["minutes"]), 1, name)
                    if len(present) == 1:  # the smart battery's figures apply to a lone battery only
                        self.assertLessEqual(abs(item["health"] - theirs[index]["health"]), 1, name)
                        self.assertEqual(item["cycles"], 212)

    def test_a_ups_is_a_power_source_item_of_its_own(self):
        items = self.items(WITH_USB_UPS)
        ups = [i for i in items if i["key"] == "hid-ups"]
        self.assertEqual(len(ups), 1, items)
        self.assertEqual((ups[0]["type"], ups[0]["percentage"], ups[0]["source"], ups[0]["time"]), (1, 83, 0, 25))
        self.assertEqual([(i["key"], i["type"], i["source"]) for i in items if i["key"] != "hid-ups"], [("BAT0", 0, 1)])

    def test_the_daemon_names_the_last_internal_battery_and_its_source(self):
        # A UPS on its battery neither takes the battery's place nor its power source.
        for supplies, key, source in ((TWO_BATTERIES, "BAT1", 0), (ONE_CHARGING, "BAT0", 1), (WITH_USB_UPS, "BAT0", 1)):
            with self.subTest(key=key):
                tree = self.root("/tree.umockdev")
                with open(tree, "w") as f:
                    f.write(umockdev_tree(supplies))
                daemon = subprocess.Popen(["umockdev-run", "-d", tree, "--", program("KorvaneHelper")],
                                          env=self.root.env(KORVANE_MACHINE="host"), stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
                try:
                    self.assertTrue(wait_for(lambda: os.path.exists(self.root.socket), timeout=20))
                    import json
                    out = subprocess.run([program("korvane-client"), "watch", "--start", "128", "--seconds", "5"],
                                         env=self.root.env(), capture_output=True, text=True, timeout=30).stdout
                    payload = json.loads(out.splitlines()[0])["push"]
                    self.assertEqual((payload["battery"]["key"], payload["battery"]["source"]), (key, source))
                finally:
                    daemon.terminate()
                    daemon.wait(timeout=10)


def sys_batteries(folder="/sys/class/power_supply"):
    """This computer's batteries of system scope that are present: name -> uevent attributes."""
    batteries = {}
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        try:
            with open(os.path.join(folder, name, "uevent")) as f:
                attributes = dict(line.strip()[len("POWER_SUPPLY_"):].split("=", 1) for line in f
                                  if line.startswith("POWER_SUPPLY_") and "=" in line)
        except OSError:
            continue
        if attributes.get("TYPE") == "Battery" and attributes.get("SCOPE") != "Device" and attributes.get("PRESENT") != "0":
            batteries[name] = attributes
    return batteries


@unittest.skipUnless(sys_batteries(), "this machine has no battery")
class HostBattery(unittest.TestCase):
    def test_the_daemon_reads_this_machines_battery_as_sys_does(self):
        import json
        root = Root()
        try:
            out = subprocess.run([program("korvane-battery-probe")], env=root.env(KORVANE_MACHINE="host"),
                                 capture_output=True, text=True, timeout=30).stdout
            items = [i for i in (json.loads(line) for line in out.splitlines()) if i["type"] == 0]
            batteries = sys_batteries()
            self.assertEqual(len(items), len(batteries), out)
            for item in items:
                name = next(n for n, a in batteries.items() if item["key"] in (n, a.get("SERIAL_NUMBER", "").strip()))
                attributes = batteries[name]
                if attributes.get("CAPACITY", "").isdigit():
                    self.assertLessEqual(abs(item["percentage"] - min(100, int(attributes["CAPACITY"]))), 1, name)
                for family in ("ENERGY", "CHARGE"):
                    full, design = attributes.get(family + "_FULL", ""), attributes.get(family + "_FULL_DESIGN", "")
                    # The smart battery's figures apply to a lone battery only.
                    if len(items) == 1 and full.isdigit() and design.isdigit() and int(design) > 0:
                        self.assertLessEqual(abs(item["health"] - min(100, 100 * int(full) / int(design))), 1, name)
                        break
        finally:
            root.cleanup()


if __name__ == "__main__":
    unittest.main()
