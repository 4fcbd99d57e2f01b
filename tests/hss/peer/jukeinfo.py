#!/usr/bin/env python3
"""Encodes JukeInfo records of a jukebox search, independently of the server.

Reads a JSON list of records on standard input, each
  {"name", "path", "address", "mailslot", "slots", "drives",
   "entries": [[letter, address], ...], "fill": byte}
and writes the records, 508 bytes each, as hexadecimal. Texts are cut to
their field less one byte and zero-filled to its end; numbers are 32-bit
little-endian; drive entries at and beyond the drive count keep the fill.
"""
import json
import struct
import sys

RECORD = 508


def text(value, size):
    raw = value.encode("ascii")[: size - 1]
    return raw + b"\0" * (size - len(raw))


def encode(r):
    out = bytearray([r.get("fill", 0)] * RECORD)
    out[0:33] = text(r["name"], 33)
    out[33:66] = text(r["path"], 33)
    out[66:100] = text(r["address"], 34)
    out[100:112] = struct.pack("<III", r["mailslot"], r["slots"], r["drives"])
    for i, (letter, address) in enumerate(r["entries"][: r["drives"]]):
        at = 112 + 66 * i
        out[at : at + 33] = text(letter, 33)
        out[at + 33 : at + 66] = text(address, 33)
    return bytes(out)


print("".join(encode(r).hex() for r in json.load(sys.stdin)))
