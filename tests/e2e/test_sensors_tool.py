"""korvane-sensors: platform identification on the machines and against Linux's own tools, and the
sensor collector's history tables written twice into one file, checked with sqlite3."""

import copy
import json
import os
import plistlib
import shutil
import sqlite3
import struct
import subprocess
import tempfile
import unittest

from korvane import SOURCE_DIR, program

import test_sensors

BUILT_IN = test_sensors.BUILT_IN
with open(os.path.join(SOURCE_DIR, "Machines", "AppleSiliconDesktop.plist"), "rb") as f:
    APPLE_SILICON = plistlib.load(f)


def run_tool(*args, machine=None, prefix=(), timeout=120):
    env = dict(os.environ)
    env.pop("KORVANE_MACHINE", None)
    with tempfile.TemporaryDirectory() as folder:
        if machine is not None:
            path = os.path.join(folder, "machine.plist")
            with open(path, "wb") as f:
                plistlib.dump(machine, f)
            env["KORVANE_MACHINE"] = path
        env["KORVANE_ROOT"] = folder
        out = subprocess.run([*prefix, program("korvane-sensors"), *args], env=env, capture_output=True, text=True,
                             timeout=timeout, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def with_serial(machine, serial):
    machine = copy.deepcopy(machine)
    machine["IORegistry"]["IORegistryEntryChildren"][0]["IOPlatformSerialNumber"] = serial
    return machine


class Platform(unittest.TestCase):
    def test_built_in_laptop(self):
        answers = run_tool("platform")
        self.assertEqual(answers["platformClass"], "MacBookPro16_1")
        self.assertEqual(answers["modelIdentifier"], "MacBookPro16,1")
        self.assertTrue(answers["isLaptop"])
        self.assertFalse(answers["fauxMac"])
        self.assertEqual(answers["serial"], "C02ZK4XYMD6T")
        self.assertEqual(answers["variation"], "MD6T")
        self.assertEqual(answers["boardID"], "Mac-7A6D4C2E8F1B3590")
        self.assertEqual(answers["defaultSensorKeys"], ["TC0P"])
        self.assertEqual(answers["osVersion"], "10.15.7")
        self.assertEqual((answers["manufactureYear"], answers["manufactureWeek"]), (0, 0))  # Z is no year
        self.assertIsNone(answers["variationName"])
        self.assertEqual(answers["memorySlotInfo"], [])

    def test_counts_memory_and_processor_against_linux(self):
        answers = run_tool("platform")
        rows = [line.split(",") for line in subprocess.run(["lscpu", "-p=CPU,CORE,SOCKET,ONLINE"], capture_output=True,
                                                            text=True, check=True).stdout.splitlines()
                if not line.startswith("#")]
        online = [r for r in rows if r[3] in ("Y", "")]
        believe = lambda n: 0 if n > 64 else n
        self.assertEqual(answers["cpuCoreCount"], believe(len(online)))
        self.assertEqual(answers["cpuPhysicalCoreCount"], believe(len({(r[2], r[1]) for r in online})))
        self.assertEqual(answers["cpuCount"], believe(len({r[2] for r in online})))
        total = [line.split()[1] for line in subprocess.run(["free", "-b"], capture_output=True, text=True,
                                                             check=True).stdout.splitlines() if line.startswith("Mem:")]
        self.assertEqual(answers["memory"], total[0])
        with open("/proc/cpuinfo") as f:
            model = [line.split(":", 1)[1].strip() for line in f if line.startswith("model name")]
        self.assertEqual(answers["cpu"], model[0][:127] if model else "")

    def test_apple_silicon_desktop_and_the_serial_date_rules(self):
        answers = run_tool("platform", machine=APPLE_SILICON)
        self.assertEqual(answers["platformClass"], "Macmini9_1")
        self.assertFalse(answers["isLaptop"])
        self.assertEqual(answers["boardID"], "")
        self.assertEqual(answers["defaultSensorKeys"], ["Tp01"])
        self.assertEqual(answers["osVersion"], "11.2.3")
        self.assertEqual((answers["manufactureYear"], answers["manufactureWeek"]), (11, 16))  # F and K
        cases = [
            ("C02C5XYZAB12", (10, 5), "AB12"),
            ("C02D5XYZAB12", (10, 32), "AB12"),   # the second half of the year
            ("W88070ABCDE", (8, 7), "CDE"),       # 11 characters: digits
            ("VMware-System1", (0, 0), "tem1"),   # a virtual machine's
            ("C02", (0, 0), ""),
        ]
        for serial, date, variation in cases:
            answers = run_tool("platform", machine=with_serial(APPLE_SILICON, serial))
            self.assertEqual((answers["manufactureYear"], answers["manufactureWeek"]), date, serial)
            self.assertEqual(answers["variation"], variation, serial)

    def test_fake_smc_machine_and_memory_modules(self):
        machine = test_sensors.fake_smc_machine()
        modules = [{"_name": "DIMM0", "dimm_size": "8 GB", "dimm_type": "DDR4", "dimm_speed": "2667 MHz"}]
        machine["MemoryModules"] = modules + ["not a module"]
        machine["ModelIdentifier"] = "MacPro7,1"
        answers = run_tool("platform", machine=machine)
        self.assertTrue(answers["fauxMac"])
        self.assertEqual(answers["platformClass"], "PlatformMac")
        self.assertEqual(answers["supportedSensors"], [])
        self.assertEqual(answers["memorySlotInfo"], modules)
        self.assertEqual(answers["identifier"], "MacPro7,1")

    def test_host_machine_against_dmidecode_and_the_machine_id(self):
        env = dict(os.environ, KORVANE_MACHINE="host")
        with tempfile.TemporaryDirectory() as folder:
            env["KORVANE_ROOT"] = folder
            out = subprocess.run([program("korvane-sensors"), "platform"], env=env, capture_output=True, text=True,
                                 timeout=120, check=True).stdout
        answers = json.loads(out.strip().splitlines()[-1])
        self.assertFalse(answers["fauxMac"])
        for path in ("/etc/machine-id", "/var/lib/dbus/machine-id"):
            if os.path.exists(path):
                with open(path) as f:
                    self.assertEqual(answers["serial"], f.read().strip()[:12].upper())  # never a hardware serial
                break

        def dmi(keyword):
            found = subprocess.run(["dmidecode", "-s", keyword], capture_output=True, text=True)
            text = found.stdout.strip()
            return text if found.returncode == 0 and text and not text.startswith("#") else None

        if not os.path.isdir("/sys/class/dmi/id"):
            self.assertEqual((answers["modelIdentifier"], answers["boardID"], answers["memorySlotInfo"]), ("Linux", "", []))
            self.skipTest("this host has no DMI to compare with")
        product = dmi("system-product-name") if shutil.which("dmidecode") else None
        if product is None:
            self.skipTest("dmidecode cannot read this host's DMI")
        self.assertEqual(answers["modelIdentifier"].strip(), product)
        self.assertEqual(answers["boardID"].strip(), dmi("baseboard-product-name") or "")
        self.assertEqual(answers["isLaptop"], product.lower().startswith("macbook"))

    @unittest.skipUnless(shutil.which("unshare"), "needs unshare")
    def test_en0_in_a_namespace(self):
        script = ("(ip link add en0 type dummy || ip link add en0 type veth peer name en0peer) 2>/dev/null; "
                  "ip -j link show en0; \"$0\" platform")
        out = subprocess.run(["unshare", "-rn", "sh", "-c", script, program("korvane-sensors")],
                             capture_output=True, text=True, timeout=60)
        if out.returncode != 0 or not out.stdout.startswith("["):
            self.skipTest("no network namespace here: " + out.stderr)
        link, answers = [json.loads(line) for line in out.stdout.splitlines()[:2]]
        self.assertEqual(answers["networkHardwareAdress"], link[0]["address"].upper())


class Logging(unittest.TestCase):
    def test_two_runs_on_one_file(self):
        with tempfile.TemporaryDirectory() as folder:
            db = os.path.join(folder, "sensors.db")
            first = run_tool("log", db, "14", machine=APPLE_SILICON)
            second = run_tool("log", db, "14", machine=APPLE_SILICON)
            with sqlite3.connect(db) as connection:
                tables = {r[0] for r in connection.execute("select name from sqlite_master where type = 'table'")}
                columns = {t: [(r[1], r[2].lower(), r[3], r[4]) for r in connection.execute("pragma table_info(%s)" % t)]
                           for t in tables}
                samples = connection.execute("select sample, time, empty from hour_sensoridhistory order by sample").fetchall()
                rows = connection.execute("select sample, time, uuid, value, type from hour_sensorhistory").fetchall()
                limits = {r[0]: (r[1], r[2]) for r in connection.execute("select uuid, low, high from sensor_limits")}

        ranges = ["hour_", "day_", "week_", "month_", "threemonth_", "sixmonth_", "year_"]
        self.assertEqual(tables, {"sensor_limits"} | {r + "sensoridhistory" for r in ranges} |
                         {r + "sensorhistory" for r in ranges})
        self.assertEqual(columns["hour_sensoridhistory"], [("sample", "double", 1, None), ("time", "double", 1, "0"),
                                                           ("empty", "integer", 1, "0")])
        self.assertEqual(columns["week_sensorhistory"], [("sample", "double", 1, None), ("time", "double", 1, "0"),
                                                         ("uuid", "varchar(100)", 1, None), ("value", "double", 1, "0"),
                                                         ("type", "integer", 1, "0")])
        self.assertEqual(columns["sensor_limits"], [("uuid", "varchar(100)", 1, None), ("low", "double", 1, "0"),
                                                    ("high", "double", 1, "0")])

        # One range, consecutive sample numbers 6 s apart, across the restart.
        numbers = [s for s, _, _ in samples]
        self.assertEqual(numbers, list(range(len(numbers))))
        self.assertGreaterEqual(len(numbers), 4)
        times = [t for _, t, _ in samples]
        self.assertEqual({b - a for a, b in zip(times, times[1:])}, {6.0})

        items = {i["key"]: i for i in second}
        self.assertEqual(set(items), {i["key"] for i in first})
        by_sample = {}
        for sample, _, uuid, value, type_ in rows:
            by_sample.setdefault(sample, []).append(uuid)
            item = items[uuid]
            self.assertEqual(type_, item["type"], uuid)
            if item["type"] != 2:
                self.assertGreaterEqual(value, item["lowestRecordedValue"] - 1e-9, uuid)
                self.assertLessEqual(value, item["highestRecordedValue"] + 1e-9, uuid)
        for sample, uuids in by_sample.items():
            self.assertEqual(sorted(uuids), sorted(items), sample)

        # The limits table holds the items' recorded values; the second run only widened them.
        sensors = {k: i for k, i in items.items() if i["type"] != 2}
        self.assertEqual(set(limits), set(sensors))
        for key, item in sensors.items():
            self.assertEqual(limits[key], (item["lowestRecordedValue"], item["highestRecordedValue"]), key)
            before = {i["key"]: i for i in first}[key]
            self.assertLessEqual(item["lowestRecordedValue"], before["lowestRecordedValue"])
            self.assertGreaterEqual(item["highestRecordedValue"], before["highestRecordedValue"])
        self.assertEqual(items["Tp09"]["highestRecordedValue"], 45.75)  # the series' top
        self.assertEqual([i["key"] for i in second if i["defaultSensor"]], ["Tp01"])
        self.assertEqual(items["F0Ac"]["type"], 2)
        self.assertEqual(items["F0Ac"]["alternateKey"], "99654870")

    def test_a_fan_above_limits_that_meet_reads_full(self):
        # The platform gives the fan its lowest speed (1000); a maximum of the same speed meets it.
        machine = copy.deepcopy(APPLE_SILICON)
        machine["SMCKeys"]["F0Mx"] = {"type": "flt ", "bytes": struct.pack("<f", 1000).hex()}
        with tempfile.TemporaryDirectory() as folder:
            fan, = [i for i in run_tool("log", os.path.join(folder, "s.db"), "2", machine=machine) if i["key"] == "F0Ac"]
        self.assertEqual((fan["low"], fan["high"]), (1000, 1000))
        self.assertGreater(fan["value"], 1000)
        self.assertEqual(fan["percentage"], 1)


if __name__ == "__main__":
    unittest.main()
