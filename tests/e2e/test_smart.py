"""The SMART calls and pushes of the real daemon, on a copy of the built-in machine that the tests rewrite.

Expected values are decoded from the machine's pages with Python's struct, not by the daemon's code."""

import copy
import os
import plistlib
import struct
import sys
import time
import unittest

from korvane import SOURCE_DIR, Daemon, Root, WireClient, program, wait_for

with open(os.path.join(SOURCE_DIR, "Machines", "BuiltIn.plist"), "rb") as f:
    BUILT_IN = plistlib.load(f)

ATA = "WGS3M4TQ"
NVME = "C0294160B8SMXJ4AK"


def page(entry, key):
    return bytes.fromhex("".join(entry[key].split()))


def ata_attributes(entry, kept=(2, 190, 194)):
    """The attribute dictionaries of a type 64 payload, from the entry's data and thresholds pages."""
    data, thresholds = page(entry, "data"), page(entry, "thresholds")
    found = {}
    for i in range(30):
        number, flag, current, worst, raw = struct.unpack_from("<BHBB6s", data, 2 + 12 * i)
        if number in kept:
            found[number] = {"f": str(flag), "c": str(current), "w": str(worst), "th": str(thresholds[3 + 12 * i]),
                             "value": str(raw[0] + 256 * raw[1]), "t": "0"}
    return sorted(found.values(), key=lambda a: sorted(a.items()))


def nvme_fields(entry):
    kelvin, used = struct.unpack_from("<H2xB", page(entry, "health"), 1)
    return kelvin - 273, used


def sort_attributes(disks):
    for d in disks:
        if "attributes" in d:
            d["attributes"] = sorted(d["attributes"], key=lambda a: sorted(a.items()))
    return disks


def disk_nodes(node):
    if node.get("SimulatedSMART"):
        yield node
    for child in node.get("IORegistryEntryChildren", []):
        yield from disk_nodes(child)


def without_disk(machine, name):
    machine = copy.deepcopy(machine)

    def prune(node):
        children = node.get("IORegistryEntryChildren", [])
        node["IORegistryEntryChildren"] = [c for c in children if c.get("SimulatedSMART") != name]
        for c in node["IORegistryEntryChildren"]:
            prune(c)
    prune(machine["IORegistry"])
    return machine


class SMARTTest(unittest.TestCase):
    def setUp(self):
        self.root = Root()
        self.addCleanup(self.root.cleanup)
        self.root.write_requirement([os.path.realpath(sys.executable), program("korvane-client")])
        self.machine_path = os.path.join(self.root.path, "machine.plist")
        self.write(BUILT_IN)
        self.daemon = Daemon(self.root, env=self.root.env(KORVANE_MACHINE=self.machine_path)).wait_ready()
        self.addCleanup(self.daemon.kill)
        self.clients = []

    def write(self, machine, raw=None):
        temporary = self.machine_path + ".new"
        with open(temporary, "wb") as f:
            f.write(raw if raw is not None else plistlib.dumps(machine))
        os.rename(temporary, self.machine_path)

    def connect(self):
        c = WireClient(self.root)
        c.sock.settimeout(None)  # SMART pushes come 30 s apart
        self.addCleanup(c.close)
        return c

    def expected_disks(self, machine):
        ata, nvme = machine["SMART"][ATA], machine["SMART"][NVME]
        return [
            {"key": "disk1", "smart": True, "status": ata.get("exceeded", False), "attributes": ata_attributes(ata)},
            {"key": "disk0", "nvme": True, "nvme-percentage-used": nvme_fields(nvme)[1]},
        ]

    def test_status_and_temperatures_follow_the_calls_and_the_30_second_check(self):
        status = self.connect()
        status.send("startSMARTStatus")
        # The first start pushes three times: from loading the disks, from the call and after the first read.
        pushes = status.wait_pushes(lambda p: len(p) >= 3, timeout=10)
        self.assertEqual([p.get("type") for _, p in pushes], ["64", "64", "64"])
        for _, payload in pushes:
            self.assertEqual(set(payload), {"type", "disks"})
            self.assertEqual(sort_attributes(payload["disks"]), self.expected_disks(BUILT_IN))

        temps = self.connect()
        temps.send("smartTemps")
        (_, sensors), = temps.wait_pushes(lambda p: len(p) >= 1)
        self.assertEqual(sensors, {"type": "32", "sensors": [
            {"name": "ST1000LM049-2GH172", "key": ATA, "temperature": "38"},
            {"name": "Apple SSD", "key": NVME, "temperature": str(nvme_fields(BUILT_IN["SMART"][NVME])[0])},
        ]})

        # A later start pushes once.
        second = self.connect()
        second.send("startSMARTStatus")
        time.sleep(1.0)
        self.assertEqual(len(second.pushes_of("64")), 1)

        # New pages: the NVMe disk is read again at the next 30-s check, the ATA disk not before 300 s.
        changed = copy.deepcopy(BUILT_IN)
        ata_entry, nvme_entry = changed["SMART"][ATA], changed["SMART"][NVME]
        data = bytearray(page(ata_entry, "data"))
        data[2 + 12 * 17 + 5] = 44  # attribute 194's raw value
        data[511] = (-sum(data[:511])) & 0xFF
        ata_entry["data"] = data.hex()
        health = bytearray(page(nvme_entry, "health"))
        health[5] = 9
        nvme_entry["health"] = health.hex()
        self.write(changed)
        since = time.monotonic()
        pushes = status.wait_pushes(lambda p: any(t > since and q["type"] == "64" for t, q in p), timeout=40)
        latest = [q for t, q in pushes if t > since][-1]
        self.assertEqual(sort_attributes(latest["disks"]), [self.expected_disks(BUILT_IN)[0],
                                                              self.expected_disks(changed)[1]])
        self.assertEqual(temps.pushes_of("32"), temps.pushes_of("32")[:1])  # smartTemps holds no bit
        self.assertEqual(len(temps.pushes), 1)

    def test_an_implausible_194_reading_gives_way_to_190(self):
        def with_raw(readings):
            machine = copy.deepcopy(BUILT_IN)
            entry = machine["SMART"][ATA]
            data = bytearray(page(entry, "data"))
            for i in range(30):
                number = data[2 + 12 * i]
                if number in readings:
                    struct.pack_into("<H", data, 2 + 12 * i + 5, readings[number])
            data[511] = (-sum(data[:511])) & 0xFF
            entry["data"] = data.hex()
            return machine

        # The disk is read when the daemon finds it: each machine gets a daemon of its own.
        for readings, expected in (({194: 0, 190: 41}, "41"), ({194: 296, 190: 41}, "41"), ({194: 0, 190: 0}, None)):
            with self.subTest(readings=readings):
                self.daemon.kill()
                self.write(with_raw(readings))
                self.daemon = Daemon(self.root, env=self.root.env(KORVANE_MACHINE=self.machine_path)).wait_ready()
                self.addCleanup(self.daemon.kill)
                temps = self.connect()
                temps.send("smartTemps")
                (_, sensors), = temps.wait_pushes(lambda p: len(p) >= 1)
                ata = [s for s in sensors["sensors"] if s["key"] == ATA]
                self.assertEqual([s.get("temperature") for s in ata], [expected] if expected else [], sensors)

    def test_disks_come_and_go_with_the_machine_file(self):
        c = self.connect()
        c.send("startSMARTTemps")
        c.send("startSMARTStatus")
        c.wait_pushes(lambda p: len(c.pushes_of("64")) >= 2)

        def next_status(since, timeout=10):
            c.wait_pushes(lambda p: any(t > since and q["type"] == "64" for t, q in p), timeout)
            found = [q for t, q in c.pushes_of("64", since)]
            self.assertTrue(found, "no status push")
            return found[-1]

        since = time.monotonic()
        self.write(without_disk(BUILT_IN, NVME))
        self.assertTrue(wait_for(lambda: any(len(q["disks"]) == 1 for _, q in c.pushes_of("64", since)), 10))
        self.assertEqual([d["key"] for d in next_status(since)["disks"]], ["disk1"])

        since = time.monotonic()
        self.write(None, raw=b"not a property list")
        self.assertTrue(wait_for(lambda: any(q["disks"] == [] for _, q in c.pushes_of("64", since)), 10))
        self.assertTrue(wait_for(lambda: any(q["sensors"] == [] for _, q in c.pushes_of("32", since)), 10))

        since = time.monotonic()
        self.write(BUILT_IN)
        self.assertTrue(wait_for(lambda: any(len(q["disks"]) == 2 for _, q in c.pushes_of("64", since)), 10))
        self.assertEqual(sort_attributes(next_status(since)["disks"]), self.expected_disks(BUILT_IN))
        self.assertTrue(self.daemon.alive())

    def test_stop_calls_leave_the_client_without_pushes(self):
        c = self.connect()
        c.send("startSMARTTemps")
        c.wait_pushes(lambda p: len(p) >= 3)
        c.send("stopSMARTTemps")
        time.sleep(0.5)
        since = time.monotonic()
        self.write(without_disk(BUILT_IN, NVME))
        time.sleep(2.0)
        self.assertEqual(c.pushes_of("32", since), [])


if __name__ == "__main__":
    unittest.main()
