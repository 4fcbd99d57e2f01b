#!/usr/bin/env python3
"""Decodes one reply of the administrator pipe from its published layout.

usage: adminpipe_decode.py CODE REPLY_FILE
Prints one "field=value" line per field. Written from the layout tables
alone (all integers 32-bit little-endian), sharing nothing with the server.
"""
import struct
import sys


def text(raw):
    """A zero-ended text field; anything after the zero must be zero."""
    end = raw.index(b"\0") if b"\0" in raw else len(raw)
    tail = raw[end:]
    if tail.strip(b"\0"):
        raise SystemExit("bytes after the end of a text field")
    return raw[:end].decode("latin-1")


def out(name, value):
    print(f"{name}={value}")


def jukeinfo(record, i):
    out(f"juke{i}.name", text(record[0:33]))
    out(f"juke{i}.changer", text(record[33:66]))
    out(f"juke{i}.address", text(record[66:100]))
    full, slots, drives = struct.unpack_from("<III", record, 100)
    out(f"juke{i}.mailslotFull", full)
    out(f"juke{i}.slots", slots)
    out(f"juke{i}.drives", drives)
    for d in range(6):
        entry = record[112 + 66 * d: 112 + 66 * (d + 1)]
        if d < drives:
            out(f"juke{i}.drive{d}", text(entry[0:33]) + " " + text(entry[33:66]))
        elif entry.strip(b"\0"):
            raise SystemExit("drive entry past the drive count is not empty")


def volinfo(record, i):
    out(f"vol{i}.name", text(record[0:33]))
    out(f"vol{i}.volset", text(record[33:66]))
    out(f"vol{i}.cabinet", text(record[66:99]))
    out(f"vol{i}.location", text(record[99:132]))
    out(f"vol{i}.drive", text(record[132:168]))
    serial, state, active = struct.unpack_from("<III", record, 168)
    low, high = struct.unpack_from("<II", record, 180)
    out(f"vol{i}.serial", f"{serial:08X}")
    out(f"vol{i}.state", state)
    out(f"vol{i}.active", active)
    out(f"vol{i}.tlm", (high << 32) | low)
    names = ["ungroomedBoth", "groomedClean", "groomedDirty", "deleted", "maxCreates",
             "maxAllowed"]
    for n, v in zip(names, struct.unpack_from("<6I", record, 188)):
        out(f"vol{i}.{n}", v)


def main():
    code = int(sys.argv[1])
    data = open(sys.argv[2], "rb").read()
    out("length", len(data))
    (status,) = struct.unpack_from("<I", data, 0)
    out("status", status)
    if status != 0:
        body = data[4:]
        if len(body) == 0 or body[-1] != 0 or b"\0" in body[:-1]:
            raise SystemExit("a failure text must fill the reply up to its zero")
        out("text", body[:-1].decode("latin-1"))
        return
    if code == 2:
        exists, connections, sort_id = struct.unpack_from("<III", data, 4)
        out("exists", exists)
        out("connections", connections)
        out("sortId", sort_id)
    elif code == 3:
        (n,) = struct.unpack_from("<I", data, 4)
        out("count", n)
        if len(data) != 8 + 4 * n:
            raise SystemExit("device list length")
        out("lows", ",".join(str(v) for v in struct.unpack_from(f"<{n}I", data, 8)))
    elif code == 4:
        low, high = struct.unpack_from("<II", data, 4)
        out("low", low)
        out("high", high)
        out("name", text(data[12:43]))
        out("phyname", text(data[43:171]))
    elif code == 15:
        (n,) = struct.unpack_from("<I", data, 4)
        out("count", n)
        names = data[8:].split(b"\0")[:n]
        out("servers", ",".join(x.decode("latin-1") for x in names))
    elif code == 18:
        found, returned = struct.unpack_from("<II", data, 4)
        out("found", found)
        out("returned", returned)
        for i in range(8):
            record = data[12 + 508 * i: 12 + 508 * (i + 1)]
            if i < returned:
                jukeinfo(record, i)
            elif record.strip(b"\0"):
                raise SystemExit("a record past the returned count is not zero")
    elif code == 19:
        total, n = struct.unpack_from("<II", data, 4)
        out("total", total)
        out("returned", n)
        if len(data) != 12 + 212 * n:
            raise SystemExit("volume information length")
        for i in range(n):
            volinfo(data[12 + 212 * i: 12 + 212 * (i + 1)], i)


if __name__ == "__main__":
    main()
