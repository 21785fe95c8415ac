"""The shipped machine descriptions: each parses with plistutil and Python's plistlib, and follows the
format that Machines/README.md documents."""

import glob
import os
import plistlib
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("KORVANE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
MACHINES = sorted(glob.glob(os.path.join(SOURCE, "Machines", "*.plist")))
NODE_KEYS = {"IOObjectClass", "IORegistryEntryName", "IORegistryEntryLocation", "IORegistryEntryChildren"}


def walk(node, path, problems):
    """Checks one registry node and its children; answers the number of nodes."""
    if not isinstance(node.get("IOObjectClass"), str) or not node["IOObjectClass"]:
        problems.append(f"{path}: no IOObjectClass")
    for key in ("IORegistryEntryName", "IORegistryEntryLocation"):
        if key in node and not isinstance(node[key], str):
            problems.append(f"{path}: {key} is not a string")
    children = node.get("IORegistryEntryChildren", [])
    if not isinstance(children, list):
        problems.append(f"{path}: IORegistryEntryChildren is not an array")
        return 1
    seen = set()
    count = 1
    for child in children:
        if not isinstance(child, dict):
            problems.append(f"{path}: a child is not a dictionary")
            continue
        name = child.get("IORegistryEntryName", child.get("IOObjectClass"))
        identity = (child.get("IOObjectClass"), name, child.get("IORegistryEntryLocation"))
        if identity in seen:
            problems.append(f"{path}: siblings {identity} need distinct locations")
        seen.add(identity)
        location = child.get("IORegistryEntryLocation")
        count += walk(child, f"{path}/{name}" + (f"@{location}" if location else ""), problems)
    return count


class MachineFilesTest(unittest.TestCase):
    def test_there_is_a_built_in_machine(self):
        self.assertIn("BuiltIn.plist", [os.path.basename(m) for m in MACHINES])

    def test_plistutil_reads_every_machine(self):
        with tempfile.TemporaryDirectory() as folder:
            for machine in MACHINES:
                with self.subTest(machine=os.path.basename(machine)):
                    out = os.path.join(folder, "out.bin")
                    subprocess.run(["plistutil", "-i", machine, "-o", out, "-f", "bin"], check=True,
                                   capture_output=True)
                    with open(out, "rb") as binary, open(machine, "rb") as xml:
                        self.assertEqual(plistlib.load(binary), plistlib.load(xml))

    def test_every_machine_follows_the_documented_format(self):
        for machine in MACHINES:
            with self.subTest(machine=os.path.basename(machine)):
                with open(machine, "rb") as f:
                    description = plistlib.load(f)
                self.assertIsInstance(description, dict)
                version = description.get("OSVersion")
                if isinstance(version, str):
                    self.assertRegex(version, r"^\d+(\.\d+){0,2}$")
                elif version is not None:
                    gestalt = version["Gestalt"]
                    self.assertTrue(all(isinstance(gestalt[k], int) for k in ("sys1", "sys2", "sys3")))
                hierarchy = description.get("IOClassHierarchy", {})
                self.assertTrue(all(isinstance(v, str) for v in hierarchy.values()))
                registry = description.get("IORegistry")
                if registry is not None:
                    problems = []
                    walk(registry, "IOService:", problems)
                    self.assertEqual(problems, [])
                    self.assertEqual(registry.get("IOObjectClass"), "IORegistryEntry")


if __name__ == "__main__":
    unittest.main()
