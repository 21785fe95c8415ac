#!/usr/bin/env python3
"""Decodes SMC key reads with Python's struct, as an oracle for the SMC decoder's unit tests.

Each input line is: TYPE-HEX SIZE BYTES-HEX FAKESMC
  TYPE-HEX   the data type's characters in hex (up to four; empty as "-")
  SIZE       the data size the SMC reported
  BYTES-HEX  the 32 data bytes in hex
  FAKESMC    1 on a FakeSMC machine, else 0
Each output line is the decoded single-precision value as float.hex(), or "nan".

The rules are written from the SMC's type names: "spXY" and "fpXY" are fixed point with X integer
and Y fraction bits (hex digits); the signed ones fill 15 bits, the unsigned ones 16.
"""
import math
import struct
import sys

HEX = "0123456789abcdef"


def single(x):
    """x rounded to single precision, as Python's float."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def fixed_point_divisor(t, total_bits):
    if len(t) != 4 or t[2] not in HEX or t[3] not in HEX:
        return 1
    integer, fraction = HEX.index(t[2]), HEX.index(t[3])
    if fraction >= 1 and integer + fraction == total_bits:
        return 2 ** fraction
    return 1


def error_code(b, plain):
    if b[1] == 0 and 0x80 <= b[0] <= 0x84:
        return float(b[0] - 0x100)  # 0x80 is -128 as a signed byte
    return plain


def decode(t, size, b, fake):
    result = -1.0
    if t.startswith("sp"):
        (raw,) = struct.unpack(">h", b[:2])
        plain = single(raw / fixed_point_divisor(t, 15))
        result = plain if fake and size == 2 else error_code(b, plain)
    if t.startswith("fp"):
        (raw,) = struct.unpack(">H", b[:2])
        result = error_code(b, single(raw / fixed_point_divisor(t, 16)))
    if t == "flt ":
        (result,) = struct.unpack("<f", b[:4])
    elif t == "ui32":
        result = single(struct.unpack(">I", b[:4])[0])
    elif t == "ui16":
        result = float(struct.unpack(">H", b[:2])[0])
    elif t.startswith("flag") or t.startswith("ui8"):
        result = float(b[0])
    elif t.startswith("si8"):
        (raw,) = struct.unpack(">b", b[:1])
        result = float(-(b[0] & 0x7F) if fake and raw < 0 else raw)
    elif t == "si16":
        (raw,) = struct.unpack(">h", b[:2])
        result = float(-(raw & 0x7FFF) if fake and raw < 0 else raw)
    elif t == "si32":
        (raw,) = struct.unpack(">i", b[:4])
        result = single(-(raw & 0x7FFFFFFF) if fake and raw < 0 else raw)
    return result


def main():
    out = []
    for line in sys.stdin:
        if not line.strip():
            continue
        type_hex, size, data_hex, fake = line.split()
        t = "" if type_hex == "-" else bytes.fromhex(type_hex).decode("latin-1")
        value = decode(t, int(size), bytes.fromhex(data_hex), fake == "1")
        out.append("nan" if math.isnan(value) else value.hex())
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
