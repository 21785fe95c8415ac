"""The sensor, fan and frame-rate calls of the real daemon, on the built-in machine and on test machines.

Expected values are decoded from the machine files with Python's struct (tests/support/smc_oracle.py),
not by the daemon's own code."""

import copy
import json
import os
import plistlib
import sys
import unittest

from korvane import SOURCE_DIR, Daemon, Root, client, rolling_log_text, wait_for

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
import smc_oracle  # noqa: E402

with open(os.path.join(SOURCE_DIR, "Machines", "BuiltIn.plist"), "rb") as f:
    BUILT_IN = plistlib.load(f)


def decoded(machine, key):
    """Every value the key can read on the machine (one, or one per value of its series); [-1.0] when absent."""
    entry = machine["SMCKeys"].get(key)
    if entry is None:
        return [-1.0]
    values = entry.get("series", [entry.get("bytes")])
    return [smc_oracle.decode(entry["type"], len(bytes.fromhex(v)), bytes.fromhex(v).ljust(32, b"\0"), False)
            for v in values]


def value(machine, key):
    (v,) = decoded(machine, key)
    return v


def without_smc(machine):
    machine = copy.deepcopy(machine)
    platform = machine["IORegistry"]["IORegistryEntryChildren"][0]["IORegistryEntryChildren"][0]
    children = platform["IORegistryEntryChildren"]
    platform["IORegistryEntryChildren"] = [c for c in children if c.get("IORegistryEntryName") != "SMC"]
    assert len(platform["IORegistryEntryChildren"]) == len(children) - 1
    return machine


# What the client knows of this kind of machine.
FANS = [
    {"key": "F1Ac", "name": "Right Fan"},
    {"key": "F0Ac", "name": "Left Fan", "low": 1300},
    {"key": "F2Ac", "name": "Third Fan"},
]
SENSORS = [
    {"key": "TC0P", "name": "CPU Proximity", "low": 20, "high": 105.5},
    {"key": "TG0P", "name": "GPU Proximity", "high": 0, "low": 10},
    {"key": "Th1H", "name": "Heatpipe"},
    {"key": "TGDD", "name": "GPU Die"},
    {"key": "TM0P", "name": "Memory Proximity"},
    {"key": "VC0C", "name": "CPU Core"},
    {"key": "IC0R", "name": "CPU"},
    {"key": "PC0C", "name": "CPU Core"},
    {"key": "PSTR", "name": "System Total"},
    {"key": "PDTR", "name": "DC In", "type": "watts", "multiply": ["ID0R", "VD0R"]},
    {"key": "PBAD", "name": "Nothing", "type": "watts", "multiply": ["ID0R", "VZZZ"]},
    {"key": "CPUA", "name": "CPU Average", "average": ["TG0P", "TB0T", "TZZZ"]},
    {"key": "ALV0", "name": "Light"},
    {"key": "CHBV", "name": "Battery", "type": 5},
    {"key": "MSLD", "name": "Lid"},
    {"key": "RPlt", "name": "Platform"},
    {"key": "TC0PX", "name": "Five Characters"},
    {"key": "TZZZ", "name": "Absent"},
]


def single(x):
    return smc_oracle.single(x)


class SensorCase(unittest.TestCase):
    machine = BUILT_IN
    machine_file = False

    @classmethod
    def setUpClass(cls):
        cls.root = Root()
        cls.root.admit_client()
        env = cls.root.env()
        if cls.machine_file:
            path = os.path.join(cls.root.path, "machine.plist")
            with open(path, "wb") as f:
                plistlib.dump(cls.machine, f)
            env["KORVANE_MACHINE"] = path
        cls.daemon = Daemon(cls.root, env=env).wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.kill()
        cls.root.cleanup()

    def call(self, selector, *args):
        _, lines, _ = client(self.root, "call", selector, *(json.dumps(a) for a in args))
        self.assertEqual(len(lines), 1, lines)
        (reply,) = lines[0]["reply"]  # every call here replies with one argument
        return reply

    def assertSameTyped(self, actual, expected):
        """Equal, with integers, reals and strings kept apart at every level."""
        self.assertEqual(actual, expected)
        self.assertEqual(typed(actual), typed(expected))


def typed(v):
    if isinstance(v, dict):
        return {k: typed(x) for k, x in v.items()}
    if isinstance(v, list):
        return [typed(x) for x in v]
    return type(v).__name__


class BuiltInMachine(SensorCase):
    def fan(self, key, name, low, maximum, actual):
        return {"key": key, "name": name, "type": 2, "value": actual, "config": {"key": key},
                "low": float(low), "high": value(self.machine, maximum)}

    def check_fans(self, fans):
        """The fans with their speed checked against the series; answers them with the speeds as read."""
        self.assertEqual([f["key"] for f in fans], ["F0Ac", "F1Ac"])
        for f in fans:
            self.assertIn(f["value"], decoded(self.machine, f["key"]))
        return [self.fan("F0Ac", "Left Fan", 1300, "F0Mx", fans[0]["value"]),
                self.fan("F1Ac", "Right Fan", 0, "F1Mx", fans[1]["value"])]

    def test_supported_fans_in_fan_order_with_the_clients_names_and_the_smc_maximum(self):
        fans = self.call("supportedFans:reply:", FANS)
        self.assertSameTyped(fans, self.check_fans(fans))
        # The fan half of the Apple-silicon call is the same list.
        fans = self.call("armSensors:reply:", FANS)
        self.assertSameTyped(fans, self.check_fans(fans))

    def test_supported_sensors_are_those_this_machine_has(self):
        m = self.machine
        reply = self.call("supportedSensors:reply:", SENSORS + FANS)
        self.assertEqual(set(reply), {"sensors", "fans"})
        self.assertSameTyped(reply["fans"], self.check_fans(reply["fans"]))

        sensors = reply["sensors"]
        tc0p = sensors[0]["value"]
        self.assertIn(tc0p, decoded(m, "TC0P"))

        def entry(config, type_, v, limits=False):
            e = {"key": config["key"], "name": config["name"], "type": type_, "value": v, "config": config}
            if limits:
                e.update(low=float(config["low"]), high=float(config["high"]))
            return e

        by_key = {c["key"]: c for c in SENSORS}
        expected = [
            entry(by_key["TC0P"], 0, tc0p, limits=True),
            entry(by_key["TG0P"], 0, value(m, "TG0P")),  # high 0: no limits
            entry(by_key["TGDD"], 0, -1.0),  # reads -1, but a TG key counts
            entry(by_key["TM0P"], 0, -127.0),
            entry(by_key["VC0C"], 3, value(m, "VC0C")),
            entry(by_key["IC0R"], 4, value(m, "IC0R")),
            entry(by_key["PC0C"], 5, value(m, "PC0C")),
            entry(by_key["PSTR"], 5, value(m, "PSTR")),
            entry(by_key["PDTR"], 0, -1.0),  # the product's own key is absent
            entry(by_key["CPUA"], 8, -1.0),  # so is the average's
            entry(by_key["ALV0"], 7, value(m, "ALV0")),
            entry(by_key["CHBV"], 5, value(m, "CHBV")),
            entry(by_key["MSLD"], 9, 0.0),
        ]
        self.assertSameTyped(sensors, expected)

    def test_sensor_readings_in_the_clients_order(self):
        m = self.machine
        readings = self.call("sensors:reply:", SENSORS + FANS + [{"name": "no key"}])
        self.assertEqual([r.get("key") for r in readings], [c["key"] for c in SENSORS + FANS] + [None])
        values = {c["key"]: r["value"] for c, r in zip(SENSORS + FANS, readings)}
        for key in ("TC0P", "F0Ac", "F1Ac"):
            self.assertIn(values[key], decoded(m, key))
        watts = abs(single(single(value(m, "ID0R") / 1000) * single(value(m, "VD0R") / 1000)))
        average = single((value(m, "TG0P") + value(m, "TB0T")) / 2)
        expected = {
            "TG0P": value(m, "TG0P"), "Th1H": 254.0, "TGDD": -1.0, "TM0P": -127.0, "VC0C": value(m, "VC0C"),
            "IC0R": value(m, "IC0R"), "PC0C": value(m, "PC0C"), "PSTR": 23.5, "PDTR": watts,
            "PBAD": abs(single(single(value(m, "ID0R") / 1000) * single(-1 / 1000))), "CPUA": average,
            "ALV0": 336.0, "CHBV": 12450.0, "MSLD": 0.0, "RPlt": -1.0, "TZZZ": -1.0, "F2Ac": -1.0,
        }
        self.assertIn(values["TC0PX"], decoded(m, "TC0P"))  # only the first four characters reach the SMC
        for key, v in expected.items():
            self.assertEqual(values[key], v, key)
            self.assertIsInstance(values[key], float, key)
        self.assertEqual(readings[-1], {"value": -1.0})

    def test_series_keys_change_between_calls(self):
        seen = {self.call("sensors:reply:", [{"key": "TC0P"}])[0]["value"] for _ in range(4)}
        self.assertEqual(seen, set(decoded(self.machine, "TC0P")))

    def test_frame_rate_and_bad_lists(self):
        self.assertSameTyped(self.call("fps:"), 60.0)
        # Lists of the wrong shape are answered, not refused.
        self.assertEqual(self.call("supportedSensors:reply:", ["TC0P", 5, [1]]), {"sensors": [], "fans": []})
        self.assertEqual(self.call("sensors:reply:", [{"key": 7}, {"key": "TG0P", "average": "x"}]),
                         [{"value": -1.0}, {"key": "TG0P", "value": value(self.machine, "TG0P")}])


def machine_without_smc_at_29_97_hz():
    machine = without_smc(BUILT_IN)
    machine["FrameRate"] = 29.97
    return machine


class MachineWithoutSMC(SensorCase):
    machine = machine_without_smc_at_29_97_hz()
    machine_file = True

    def test_every_call_answers_empty_lists_and_minus_one_and_the_daemon_starts(self):
        self.assertEqual(self.call("supportedFans:reply:", FANS), [])
        self.assertEqual(self.call("armSensors:reply:", FANS), [])
        reply = self.call("supportedSensors:reply:", SENSORS + FANS)
        self.assertEqual(reply["fans"], [])
        # Only what is never tested stays: TG keys and an average, each reading -1.
        self.assertEqual([(e["key"], e["value"]) for e in reply["sensors"]], [("TG0P", -1.0), ("TGDD", -1.0), ("CPUA", -1.0)])
        plain = [c for c in SENSORS + FANS if "multiply" not in c and "average" not in c]
        readings = self.call("sensors:reply:", plain)
        self.assertSameTyped(readings, [{"key": c["key"], "value": -1.0} for c in plain])
        # Rules still apply: the mean of no reading above 0 is 0, and a product of two -1 is a millionth.
        readings = self.call("sensors:reply:", [c for c in SENSORS if c["key"] in ("PDTR", "CPUA")])
        self.assertEqual([r["value"] for r in readings], [single(single(-1 / 1000) * single(-1 / 1000)), 0.0])
        self.assertSameTyped(self.call("fps:"), single(29.97))
        self.assertIn("Daemon started", rolling_log_text(self.root))
        self.assertTrue(self.daemon.alive())


def fake_smc_machine():
    machine = copy.deepcopy(BUILT_IN)
    platform = machine["IORegistry"]["IORegistryEntryChildren"][0]["IORegistryEntryChildren"][0]
    platform["IORegistryEntryChildren"].append({"IOObjectClass": "FakeSMC", "IORegistryEntryName": "FakeSMC"})
    machine["SMCKeys"]["F0ID"] = {"type": "{fds", "bytes": "00122046616e"}
    machine["SMCKeys"]["TD0P"] = {"type": "si16", "bytes": "fff6"}
    del machine["FrameRate"]
    return machine


class MachineWithFakeSMC(SensorCase):
    """The daemon never asks which platform it runs on, so a FakeSMC changes nothing there."""
    machine = fake_smc_machine()
    machine_file = True

    def test_fans_are_named_by_the_client_and_readings_decode_as_on_a_mac(self):
        fans = self.call("supportedFans:reply:", FANS)
        self.assertEqual([(f["key"], f["name"]) for f in fans], [("F0Ac", "Left Fan"), ("F1Ac", "Right Fan")])
        self.assertEqual(self.call("sensors:reply:", [{"key": "TD0P"}]), [{"key": "TD0P", "value": -10.0}])
        self.assertSameTyped(self.call("fps:"), 0.0)


class MachineFileComingAndGoing(SensorCase):
    """The simulated SMC follows the machine file: while the file is unreadable the SMC is gone, and once a
    sound file is back the daemon finds it again, without a restart."""
    machine = copy.deepcopy(BUILT_IN)
    machine["SMCKeys"].update({"TLNG": {"type": "sp78", "bytes": "1a00"}, "ZZZ": {"type": "ui8 ", "bytes": "01"},
                               "TBAD": {"type": 7, "bytes": "1a00"}, "TODD": {"type": "sp78", "bytes": "1a0"}})
    machine_file = True

    def replace_machine(self, data):
        path = os.path.join(self.root.path, "machine.plist")
        with open(path + ".new", "wb") as f:
            f.write(data)
        os.replace(path + ".new", path)

    def reading(self):
        return self.call("sensors:reply:", [{"key": "TC0P"}])[0]["value"]

    def test_readings_come_back_with_the_file_and_what_the_smc_leaves_out_is_logged_once(self):
        self.assertIn(self.reading(), decoded(self.machine, "TC0P"))
        # Keys the SMC leaves out are said once each, not at every read.
        for _ in range(3):
            self.reading()
        log = rolling_log_text(self.root)
        for key in ("TBAD", "TODD", "ZZZ"):
            self.assertEqual(log.count('SMC key "%s" is left out' % key), 1, key)
        self.assertNotIn('SMC key "TLNG"', log)

        self.replace_machine(b"not a machine")
        self.assertTrue(wait_for(lambda: self.reading() == -1.0, timeout=10))
        self.assertTrue(wait_for(lambda: "The SMC has gone" in rolling_log_text(self.root)))

        self.replace_machine(plistlib.dumps(self.machine))
        self.assertTrue(wait_for(lambda: self.reading() in decoded(self.machine, "TC0P"), timeout=10))
        self.assertTrue(wait_for(lambda: "The SMC is back" in rolling_log_text(self.root)))
        self.assertTrue(self.daemon.alive())


if __name__ == "__main__":
    unittest.main()
