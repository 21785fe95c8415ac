"""The Apple-silicon sensor call of the real daemon: the Apple-silicon desktop, a test machine with
readings of every kind, and the Intel laptop.

Expected entries are computed here from the machine files (registry walk, HIDEvents, struct for the
SMC's "flt " keys), not by the daemon's code."""

import copy
import json
import math
import os
import plistlib
import stat
import struct
import subprocess
import unittest

from korvane import SOURCE_DIR, Daemon, Root, client

import test_sensors

with open(os.path.join(SOURCE_DIR, "Machines", "AppleSiliconDesktop.plist"), "rb") as f:
    APPLE_SILICON = plistlib.load(f)

AVERAGES = [("AS_SOCDIE_AVERAGE", "SOC MTR"), ("AS_EFF_AVG", "eACC"), ("AS_PERF_AVG", "pACC"),
            ("AS_PMDIE_AVG", "PMU tdie"), ("AS_PMSOC_AVG", "PMGR SOC Die")]


def hid_services(machine):
    """The temperature services in registry order: (product, events entry)."""
    classes = machine.get("IOClassHierarchy", {})

    def is_hid(cls):
        while cls:
            if cls == "IOHIDEventService":
                return True
            cls = classes.get(cls)
        return False

    found = []

    def walk(node):
        if "IOObjectClass" not in node:
            return
        if (is_hid(node["IOObjectClass"]) and node.get("PrimaryUsagePage") == 65280
                and node.get("PrimaryUsage") == 5):
            found.append((node.get("Product"), node.get("SimulatedHIDEvents")))
        for child in node.get("IORegistryEntryChildren", []):
            walk(child)

    walk(machine["IORegistry"])
    return found


class Oracle:
    """The readings a machine gives, call after call (series advance per call)."""

    def __init__(self, machine):
        self.machine = machine
        self.served = {}

    def readings(self):
        out = []
        for product, entry_name in hid_services(self.machine):
            entry = self.machine.get("HIDEvents", {}).get(entry_name)
            if not isinstance(product, str) or not product or not isinstance(entry, dict):
                continue
            if entry.get("type", 15) != 15:
                continue
            if "value" in entry:
                value = entry["value"]
            elif "series" in entry:
                position = self.served.get(entry_name, 0)
                self.served[entry_name] = position + 1
                value = entry["series"][position % len(entry["series"])]
            else:
                continue
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                continue
            if not math.isfinite(value) or not -273.15 <= value <= 1000:
                continue
            out.append((product, float(value)))
        return out

    def arm_entries(self, configs):
        readings = self.readings()
        sensors = [(k, v, "0") for k, v in readings]
        for key, prefix in AVERAGES:
            group = [v for k, v in readings if k.startswith(prefix)]
            sensors.append((key, sum(group) / len(group) if group else 0, 0))
        requested = {c["key"] for c in configs}
        entries = []
        for key, value, type_ in sensors:
            if value < 0:
                continue
            name = key.replace("Temp Sensor", "")
            if any(name.startswith(prefix) and avg in requested for avg, prefix in AVERAGES[1:]):
                continue
            entries += [{"key": c["key"], "name": c["name"], "type": type_, "value": value}
                        for c in configs if c["key"] == name]
        return entries


def flt(machine, key):
    entry = machine["SMCKeys"][key]
    hexes = entry.get("series", [entry.get("bytes")])
    return [struct.unpack("<f", bytes.fromhex(h))[0] for h in hexes]


CONFIGS = [
    {"key": "SOC MTR 0", "name": "SoC 0"},
    {"key": "AS_SOCDIE_AVERAGE", "name": "SoC"},
    {"key": "PMU tdie1", "name": "PMU 1"},
    {"key": "PMU tdie2", "name": "PMU 2"},
    {"key": "pACC MTR 2", "name": "Performance 2"},
    {"key": "eACC MTR 0", "name": "Efficiency 0"},
    {"key": "NAND CH0 temp", "name": "NAND"},
    {"key": "PMU tcal", "name": "Calibration"},  # usage 6: not a temperature service
]
WITH_AVERAGES = CONFIGS + [{"key": "AS_EFF_AVG", "name": "Efficiency"}, {"key": "AS_PMDIE_AVG", "name": "PMU"},
                           {"key": "AS_PERF_AVG", "name": "Performance"}]
FANS = [{"key": "F0Ac", "name": "Main Fan", "low": 1000}]


class ArmCase(test_sensors.SensorCase):
    def fans(self, fans):
        self.assertEqual([f["key"] for f in fans], ["F0Ac"])
        self.assertIn(fans[0]["value"], flt(self.machine, "F0Ac"))
        return [{"key": "F0Ac", "name": "Main Fan", "type": 2, "value": fans[0]["value"], "config": {"key": "F0Ac"},
                 "low": 1000.0, "high": flt(self.machine, "F0Mx")[0]}]


class AppleSiliconDesktop(ArmCase):
    machine = APPLE_SILICON
    machine_file = True

    def test_arm_sensors_without_and_with_the_averages_then_the_fans_series_advancing_per_call(self):
        oracle = Oracle(self.machine)
        seen = set()
        for configs in (CONFIGS, WITH_AVERAGES, CONFIGS, WITH_AVERAGES):
            reply = self.call("armSensors:reply:", configs + FANS)
            expected = oracle.arm_entries(configs)
            fans = reply[len(expected):]
            self.assertSameTyped(reply, expected + self.fans(fans))
            seen.update(e["value"] for e in reply if e["key"] == "AS_PERF_AVG")
        self.assertEqual(len(seen), 2, "the series moves the performance average between calls")
        self.assertNotIn("Calibration", {e["name"] for e in reply})

    def test_sensor_readings_answer_the_smc_only(self):
        keys = ["Tp01", "Tp05", "Te05", "Tg05", "TaLP", "F0Mx", "PMU tdie1", "AS_EFF_AVG"]
        reply = self.call("sensors:reply:", [{"key": k} for k in keys])
        expected = [flt(self.machine, k)[0] for k in keys[:6]] + [-1.0, -1.0]
        self.assertSameTyped(reply, [{"key": k, "value": v} for k, v in zip(keys, expected)])
        values = {self.call("sensors:reply:", [{"key": "Tp09"}])[0]["value"] for _ in range(3)}
        self.assertEqual(values, set(flt(self.machine, "Tp09")))


def test_machine():
    machine = copy.deepcopy(APPLE_SILICON)
    pmgr = machine["IORegistry"]["IORegistryEntryChildren"][0]["IORegistryEntryChildren"][0][
        "IORegistryEntryChildren"][0]["IORegistryEntryChildren"][2]
    assert pmgr["IORegistryEntryName"] == "pmgr"

    def service(location, product, entry, usage=5):
        node = {"IOObjectClass": "AppleARMHIDEventService", "IORegistryEntryName": "test",
                "IORegistryEntryLocation": "T%d" % location, "PrimaryUsagePage": 65280, "PrimaryUsage": usage,
                "SimulatedHIDEvents": entry}
        if product is not None:
            node["Product"] = product
        return node

    pmgr["IORegistryEntryChildren"] += [
        service(1, "eACC MTR Temp Sensor7", "nan"),
        service(2, "eACC MTR Temp Sensor8", "hot"),
        service(3, "eACC MTR Temp Sensor9", "minus one"),
        service(4, None, "plain"),
        service(5, "PMU tdie4", "no such entry"),
        service(6, "PMU tdie5", "plain", usage=6),
        service(7, "PMU tdie1", "plain"),  # the product of another service
        service(8, "", "plain"),
    ]
    machine["HIDEvents"].update({
        "nan": {"value": float("nan")}, "hot": {"value": 5000.0}, "minus one": {"value": -1},
        "plain": {"value": 55.5},
    })
    return machine


class TestMachine(ArmCase):
    machine = test_machine()
    machine_file = True

    @classmethod
    def setUpClass(cls):
        # NaN needs the binary format.
        cls.root = Root()
        cls.root.admit_client()
        env = cls.root.env()
        path = os.path.join(cls.root.path, "machine.plist")
        with open(path, "wb") as f:
            plistlib.dump(cls.machine, f, fmt=plistlib.FMT_BINARY)
        env["KORVANE_MACHINE"] = path
        cls.daemon = Daemon(cls.root, env=env).wait_ready()

    def test_implausible_absent_and_repeated_readings(self):
        oracle = Oracle(self.machine)
        configs = CONFIGS + [{"key": "eACC MTR 9", "name": "minus one"}, {"key": "eACC MTR 7", "name": "nan"},
                             {"key": "PMU tdie4", "name": "no entry"}, {"key": "PMU tdie5", "name": "usage 6"},
                             {"key": "AS_EFF_AVG", "name": "Efficiency"}]
        reply = self.call("armSensors:reply:", configs + FANS)
        expected = oracle.arm_entries(configs)
        self.assertSameTyped(reply, expected + self.fans(reply[len(expected):]))
        efficiency = [e for e in reply if e["key"] == "AS_EFF_AVG"][0]["value"]
        self.assertEqual(efficiency, (36.5 + 37.0 - 1) / 3)  # -1 counts; NaN and 5000 are no readings
        self.assertEqual([e["value"] for e in reply if e["key"] == "PMU tdie1"], [38.25, 55.5])
        names = {e["name"] for e in reply}
        self.assertFalse(names & {"minus one", "nan", "no entry", "usage 6"})


class NoSensorHistory(ArmCase):
    """The daemon answers the sensor calls from the hardware alone: it keeps no sensor items and writes no
    sensor history, whichever calls it served."""
    machine = APPLE_SILICON
    machine_file = True

    def test_the_daemon_writes_no_sensor_table(self):
        self.call("armSensors:reply:", WITH_AVERAGES + FANS)
        self.call("sensors:reply:", [{"key": "Tp01"}, {"key": "F0Ac"}])
        self.call("supportedSensors:reply:", [{"key": "Tp01", "name": "Die"}] + FANS)
        self.call("supportedFans:reply:", FANS)
        status, _ = self.daemon.terminate()  # the shutdown time is written on the way out
        self.assertEqual(status, 0)

        databases = {}
        names = []
        for folder, _, files in os.walk(self.root.path):
            for name in files:
                path = os.path.join(folder, name)
                names.append(name)
                if not stat.S_ISREG(os.lstat(path).st_mode):
                    continue  # the service's sockets
                with open(path, "rb") as f:
                    if f.read(16) != b"SQLite format 3\0":
                        continue
                out = subprocess.run(["sqlite3", "-readonly", path, "select name from sqlite_master"],
                                     capture_output=True, text=True, timeout=30, check=True).stdout
                databases[os.path.relpath(path, self.root.path)] = out.split()
        self.assertTrue(any("uptime" in tables for tables in databases.values()), databases)
        self.assertEqual([t for tables in databases.values() for t in tables if "sensor" in t.lower()], [], databases)
        self.assertEqual([n for n in names if "sensor" in n.lower()], [])


class IntelLaptop(test_sensors.SensorCase):
    def test_requested_averages_at_integer_zero_then_the_fans(self):
        configs = [{"key": "AS_EFF_AVG", "name": "E"}, {"key": "PMU tdie1", "name": "P"},
                   {"key": "AS_SOCDIE_AVERAGE", "name": "S"}] + test_sensors.FANS
        reply = self.call("armSensors:reply:", configs)
        averages = [{"key": "AS_EFF_AVG", "name": "E", "type": 0, "value": 0},
                    {"key": "AS_SOCDIE_AVERAGE", "name": "S", "type": 0, "value": 0}]
        self.assertSameTyped(reply[:2], [averages[1], averages[0]])
        self.assertEqual([f["key"] for f in reply[2:]], ["F0Ac", "F1Ac"])


if __name__ == "__main__":
    unittest.main()
