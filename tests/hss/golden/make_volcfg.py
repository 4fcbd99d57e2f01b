#!/usr/bin/env python3
# Writes the configuration-record golden files from the field table alone, so
# the C++ encoder is checked against an independent writer. Run from here.
import struct

def count(v):  # byte counts: high 32-bit word first, each word little-endian
    return struct.pack('<II', v >> 32, v & 0xFFFFFFFF)

def text(s, n):
    b = s.encode()
    return b + bytes(n - len(b))

def slot(intent=0, uid=bytes(16), short=0, old=0, new=0, olda=0, newa=0, tlm=0, tla=0):
    b = struct.pack('<I', intent) + uid + struct.pack('<III', short, 0, 0)
    b += count(old) + count(new) + struct.pack('<II', olda, newa) + struct.pack('<QQ', tlm, tla)
    assert len(b) == 72
    return b

def record(stamp=0, image=0xFFFFFFFF, space=(0,) * 6, flags=0, docs=0, intents=0, serial=0,
           name='', volset='', root='', slots=None):
    slots = slots or {}
    b = b'0101' + struct.pack('<QI', stamp, image) + b''.join(count(c) for c in space)
    b += struct.pack('<IIIIIII', flags, 0, 0, 0, docs, intents, serial)
    b += text(name, 33) + text(volset, 33) + text(root, 260) + bytes(2)
    assert len(b) == 420
    b += b''.join(slots.get(i, slot()) for i in range(22))
    b += struct.pack('<Q', stamp)
    assert len(b) == 2012
    return b

open('volcfg_new.cfg', 'wb').write(record(name='VOL001', volset='Archive', root='\\'))
open('volcfg_three_slots.cfg', 'wb').write(record(
    stamp=0x01D9ABCDEF012345, image=0x25,
    space=((1 << 32) + 2, 4096, 0, 0x7FFFFFFF00, 10**10, 2 * 10**10),
    docs=3, intents=3, serial=0x1234ABCD, name='VOL001', volset='Archive', root='\\BVServer',
    slots={
        0: slot(1, bytes(range(0x10, 0x20)), 0x23, 0, 5000, 0, 8192, 0x01D9000000000001, 0x01D9000000000002),
        5: slot(3, bytes(range(0x20, 0x30)), 0x24, 5000, (1 << 32) + 7, 8192, 12288, 0x01D9000000000003, 0x01D9000000000004),
        21: slot(4, bytes(range(0x30, 0x40)), 0x25, 4096, 0, 4096, 0, 0x01D9000000000005, 0x01D9000000000006),
    }))
open('volcfg_backup.cfg', 'wb').write(record(
    stamp=0x01DA000000000000, image=7, flags=1, docs=8, serial=0xFEEDF00D,
    name='OPT0001A', volset='Optical', root='\\'))
