#!/usr/bin/env python3
"""SMART pages of the simulated disks: ATA IDENTIFY DEVICE data, SMART data and thresholds with
their checksums, and NVMe SMART / Health Information logs, as the drives return them.

    python3 Machines/smart_pages.py --update Machines/BuiltIn.plist
    python3 Machines/smart_pages.py --update Machines/AppleSiliconDesktop.plist

rewrites the "SMART" section of a machine file with an entry per disk that the file's registry
names in "SimulatedSMART" (nothing else in the file changes). Tests import the page builders."""

import plistlib
import re
import struct
import sys

PAGE = 512


def ata_string(text, length):
    """An ATA string field: space padded, each pair of characters swapped."""
    raw = text.encode("ascii").ljust(length, b" ")[:length]
    return b"".join(raw[i + 1:i + 2] + raw[i:i + 1] for i in range(0, length, 2))


def with_checksum(page):
    """The page with its last byte set so that all 512 bytes add up to 0 modulo 256."""
    page = bytearray(page)
    page[511] = (-sum(page[:511])) & 0xFF
    return bytes(page)


def identify(model, serial, firmware, sectors, smart=True, rpm=5400):
    words = [0] * 256
    words[0] = 0x0040  # fixed device
    words[1], words[3], words[6] = 16383, 16, 63
    words[47] = 0x8010
    words[49] = 0x2F00  # DMA, LBA, IORDY
    words[53] = 0x0007
    words[60], words[61] = 0xFFFF, 0x0FFF
    words[80] = 0x01F0  # ATA8-ACS and earlier
    words[82] = 0x746B | (1 if smart else 0)  # bit 0: SMART feature set
    words[83] = 0x7D69
    words[84] = 0x6163  # bit 1: SMART self-test
    words[85] = 0x7469 | (1 if smart else 0)  # bit 0: SMART enabled
    words[86], words[87] = 0xBC41, 0x6163
    words[100:104] = [sectors & 0xFFFF, sectors >> 16 & 0xFFFF, sectors >> 32 & 0xFFFF, 0]
    words[106] = 0x6003  # 4096-byte physical sectors
    words[217] = rpm
    page = bytearray(struct.pack("<256H", *words))
    page[20:40] = ata_string(serial, 20)
    page[46:54] = ata_string(firmware, 8)
    page[54:94] = ata_string(model, 40)
    page[510] = 0xA5  # integrity word: signature, then checksum
    return with_checksum(page)


def raw6(value):
    return value.to_bytes(6, "little")


def smart_data(attributes, revision=0x000A):
    """attributes: (number, flag, current, worst, raw bytes) per entry, at most 30."""
    page = bytearray(PAGE)
    struct.pack_into("<H", page, 0, revision)
    for i, (number, flag, current, worst, raw) in enumerate(attributes):
        struct.pack_into("<BHBB6sB", page, 2 + 12 * i, number, flag, current, worst, bytes(raw), 0)
    page[362] = 0x82  # offline data collection completed
    page[363] = 0x00  # last self-test completed without error
    struct.pack_into("<H", page, 364, 0)
    page[367] = 0x7B
    struct.pack_into("<H", page, 368, 0x0003)
    page[370] = 0x01
    page[372], page[373], page[374] = 1, 160, 0
    return with_checksum(page)


def smart_thresholds(thresholds, revision=0x000A):
    """thresholds: (number, threshold) per entry, in the order of the data's entries."""
    page = bytearray(PAGE)
    struct.pack_into("<H", page, 0, revision)
    for i, (number, threshold) in enumerate(thresholds):
        page[2 + 12 * i] = number
        page[3 + 12 * i] = threshold
    return with_checksum(page)


def nvme_health(kelvin, percentage_used, spare=100, spare_threshold=10, critical=0, data_read=0,
                data_written=0, host_reads=0, host_writes=0, busy_minutes=0, power_cycles=0,
                power_on_hours=0, unsafe_shutdowns=0, media_errors=0, error_entries=0, sensors=()):
    """The SMART / Health Information log (02h), fields as NVMe drives lay them out."""
    page = bytearray(PAGE)
    page[0] = critical
    struct.pack_into("<H", page, 1, kelvin)
    page[3], page[4], page[5] = spare, spare_threshold, percentage_used
    for offset, value in ((32, data_read), (48, data_written), (64, host_reads), (80, host_writes),
                          (96, busy_minutes), (112, power_cycles), (128, power_on_hours),
                          (144, unsafe_shutdowns), (160, media_errors), (176, error_entries)):
        page[offset:offset + 16] = value.to_bytes(16, "little")
    for i, sensor in enumerate(sensors[:8]):
        struct.pack_into("<H", page, 200 + 2 * i, sensor)
    return bytes(page)


def hex_page(page):
    """A page in hex, 32 bytes a line."""
    return "\n".join(page[i:i + 32].hex() for i in range(0, len(page), 32))


# A laptop hard disk: temperature 38 °C (airflow 38, drive 38, lowest 15, highest 45).
LAPTOP_HDD_ATTRIBUTES = [
    (1, 0x000F, 82, 64, raw6(0x0000_0B2E_1A6C)),
    (2, 0x0005, 100, 100, raw6(0)),
    (3, 0x0003, 99, 99, raw6(0)),
    (4, 0x0032, 98, 98, raw6(2418)),
    (5, 0x0033, 100, 100, raw6(0)),
    (7, 0x000F, 84, 60, raw6(0x0000_0167_2C09)),
    (9, 0x0032, 93, 93, raw6(6371)),
    (10, 0x0013, 100, 100, raw6(0)),
    (12, 0x0032, 98, 98, raw6(2044)),
    (184, 0x0032, 100, 100, raw6(0)),
    (187, 0x0032, 100, 100, raw6(0)),
    (188, 0x0032, 100, 100, raw6(0)),
    (189, 0x003A, 100, 100, raw6(0)),
    (190, 0x0022, 62, 55, bytes([38, 0, 15, 45, 0, 0])),
    (191, 0x0032, 100, 100, raw6(52)),
    (192, 0x0032, 100, 100, raw6(131)),
    (193, 0x0032, 87, 87, raw6(26554)),
    (194, 0x0022, 38, 45, bytes([38, 0, 0, 0, 15, 0])),
    (197, 0x0012, 100, 100, raw6(0)),
    (198, 0x0010, 100, 100, raw6(0)),
    (199, 0x003E, 200, 200, raw6(0)),
    (240, 0x0000, 100, 253, raw6(5871)),
    (241, 0x0000, 100, 253, raw6(10_482_713_884)),
    (242, 0x0000, 100, 253, raw6(12_630_027_118)),
    (254, 0x0032, 100, 100, raw6(0)),
]
LAPTOP_HDD_THRESHOLDS = {1: 6, 2: 50, 3: 0, 4: 20, 5: 36, 7: 45, 9: 0, 10: 97, 12: 20, 184: 99, 187: 0,
                         188: 0, 189: 0, 190: 40, 191: 0, 192: 0, 193: 0, 194: 0, 197: 0, 198: 0, 199: 0,
                         240: 0, 241: 0, 242: 0, 254: 0}


def ata_entry(model, serial, firmware, sectors, attributes=LAPTOP_HDD_ATTRIBUTES,
              thresholds=LAPTOP_HDD_THRESHOLDS):
    data = smart_data(attributes)
    limits = smart_thresholds([(a[0], thresholds.get(a[0], 0)) for a in attributes])
    return {
        "identify": hex_page(identify(model, serial, firmware, sectors)),
        "data": hex_page(data),
        "thresholds": hex_page(limits),
        "exceeded": False,
    }


def nvme_entry(**fields):
    return {"health": hex_page(nvme_health(**fields))}


# The entries of the shipped machines, by the name their disk nodes give in "SimulatedSMART".
ENTRIES = {
    "WGS3M4TQ": lambda: ata_entry("ST1000LM049-2GH172", "WGS3M4TQ", "SDM1", 1953525168),
    "C0294160B8SMXJ4AK": lambda: nvme_entry(kelvin=310, percentage_used=3, data_read=41_213_377,
                                            data_written=37_905_112, host_reads=612_334_101,
                                            host_writes=540_117_966, busy_minutes=1_822, power_cycles=2_913,
                                            power_on_hours=1_407, unsafe_shutdowns=41,
                                            sensors=(310, 306)),
    "0BA0181E41A0D23B": lambda: nvme_entry(kelvin=305, percentage_used=1, data_read=9_882_014,
                                           data_written=8_311_420, host_reads=201_553_870,
                                           host_writes=177_035_214, busy_minutes=402, power_cycles=388,
                                           power_on_hours=2_210, unsafe_shutdowns=7, sensors=(305,)),
}


def section_xml(entries):
    """The "SMART" key and its dictionary, indented as a top-level section of a machine file."""
    body = plistlib.dumps(entries, sort_keys=True).decode()
    inner = body.split("<dict>", 1)[1].rsplit("</dict>", 1)[0].strip("\n")
    lines = ["\t<key>SMART</key>", "\t<dict>"] + ["\t" + line for line in inner.split("\n")] + ["\t</dict>"]
    return "\n".join(lines) + "\n"


def update(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    names = re.findall(r"<key>SimulatedSMART</key>\s*<string>([^<]*)</string>", text)
    entries = {name: ENTRIES[name]() for name in names}
    section = re.compile(r"^\t<key>SMART</key>\n\t(?:<dict/>\n|<dict>\n.*?^\t</dict>\n)", re.S | re.M)
    if not section.search(text):
        raise SystemExit(f"{path}: no top-level SMART section to replace")
    text = section.sub(lambda _: section_xml(entries), text, count=1)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] != "--update":
        raise SystemExit(__doc__)
    for machine in sys.argv[2:]:
        update(machine)
