#!/usr/bin/env python3
"""Reads and writes property lists with Python's plistlib for the unit tests.

  plist_probe.py read FILE          print what plistlib reads from FILE (binary or XML)
  plist_probe.py write FORMAT FILE  write the sample value as FORMAT (binary or xml) and print it

Values print in a canonical typed form that the tests build from our own values too:
bool:1, int:-5, real:<IEEE bits in hex> (real:nan for any NaN), str:<UTF-8 hex>, data:<hex>,
date:<microseconds since 1970>, [a,b], {key=value,...} with keys in UTF-8 byte order.
"""
import datetime
import math
import plistlib
import struct
import sys

EPOCH = datetime.datetime(1970, 1, 1)


def describe(v):
    if isinstance(v, bool):
        return 'bool:1' if v else 'bool:0'
    if isinstance(v, int):
        return 'int:%d' % v
    if isinstance(v, float):
        return 'real:nan' if math.isnan(v) else 'real:' + struct.pack('>d', v).hex()
    if isinstance(v, str):
        return 'str:' + v.encode('utf-8').hex()
    if isinstance(v, bytes):
        return 'data:' + v.hex()
    if isinstance(v, datetime.datetime):
        return 'date:%d' % ((v - EPOCH) // datetime.timedelta(microseconds=1))
    if isinstance(v, list):
        return '[' + ','.join(describe(x) for x in v) + ']'
    if isinstance(v, dict):
        keys = sorted(v, key=lambda k: k.encode('utf-8'))
        return '{' + ','.join(describe(k) + '=' + describe(v[k]) for k in keys) + '}'
    raise TypeError('unexpected %r' % type(v))


def sample():
    return {
        'integers': [0, 1, -1, 255, 256, -129, 2**31, -2**31 - 1, 2**63 - 1, -2**63],
        'reals': [0.0, 1.0, -2.5, 0.1, 1e300, 5e-324, float('nan'), float('inf'), float('-inf')],
        'booleans': [True, False],
        'strings': ['', 'plain', 'caf\u00e9', '\u65e5\u672c\u8a9e', '\U0001F600 emoji', 'a<b>&c'],
        'data': [b'', b'\x00\x01\xfe\xff', bytes(range(256))],
        'dates': [datetime.datetime(2024, 5, 1, 12, 30, 15), datetime.datetime(1900, 1, 1),
                  datetime.datetime(2100, 1, 1), datetime.datetime(2000, 12, 31, 23, 59, 59)],
        'nested': {'empty array': [], 'empty dict': {}, 'deeper': [[{'k': [1, 'two', 3.0]}]]},
        '\u00fcnicode key': 'value',
    }


def main():
    if sys.argv[1] == 'read':
        with open(sys.argv[2], 'rb') as f:
            print(describe(plistlib.load(f)))
    elif sys.argv[1] == 'write':
        fmt = plistlib.FMT_BINARY if sys.argv[2] == 'binary' else plistlib.FMT_XML
        with open(sys.argv[3], 'wb') as f:
            plistlib.dump(sample(), f, fmt=fmt, sort_keys=False)
        print(describe(sample()))
    else:
        sys.exit('unknown command')


if __name__ == '__main__':
    main()
