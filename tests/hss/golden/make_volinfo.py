#!/usr/bin/env python3
# Writes the volume information golden files from the field table alone, so
# the C++ encoder is checked against an independent writer. Run from here.
import datetime
import struct

def text(s, n):
    b = s.encode()
    return b + bytes(n - len(b))

def filetime(dt):
    epoch = datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)
    return int((dt - epoch).total_seconds()) * 10**7

def record(name, volset, serial, state, active, tlm, mb, cabinet='', location='', drive=''):
    b = text(name, 33) + text(volset, 33) + text(cabinet, 33) + text(location, 33) + text(drive, 36)
    b += struct.pack('<IIiQ', serial, state, active, tlm) + struct.pack('<6I', *mb)
    assert len(b) == 212
    return b

T1 = filetime(datetime.datetime(2024, 3, 5, 14, 7, 9, tzinfo=datetime.timezone.utc))
if __name__ == '__main__':
    print('T1 =', hex(T1))
    with open('volinfo_memory.bin', 'wb') as f:
        f.write(record('VOL001', 'Archive', 0x1234ABCD, 1, 1, T1, (4, 1, 0, 1024, 1024, 2048),
                       drive='E:'))
        f.write(record('VOL002', 'Archive', 0, 4, 0, 0, (0, 0, 0, 0, 0, 0)))
        # Slot index 3 of the jukebox's cabinet, top side.
        f.write(record('VOL003', 'Archive', 0, 3, 0, 0, (0, 0, 0, 0, 0, 0),
                       cabinet='JB1', location='0003,TOP'))
    rows = [('VOL001', (3, 5, 2024, 14, 7, 9), 'X', 'Primary Compartment', 5, 1024),
            ('VOL002', (1, 1, 1601, 0, 0, 0), '-', 'Offline', 0, 0),
            # The console counts slots from 1.
            ('VOL003', (1, 1, 1601, 0, 0, 0), '-', '%-15.15s %3d,%-3.3s' % ('JB1', 4, 'TOP'), 0, 0)]
    with open('volinfo_listing.txt', 'w', newline='') as f:
        f.write('\n                              Volumes in volset Archive\n')
        f.write('\n                Date/Time       Active        Cabinet             Space (MB) ')
        f.write('\nVolume Name   Last Modified     Volume    Name and Position    Allocated   Free')
        f.write('\n----------- ------------------- ------ ----------------------- --------- ------\n')
        for name, t, active, where, alloc, free in rows:
            f.write('%-11.11s %02d/%02d/%d %02d:%02d:%02d   %c    %-24.24s   %6u %6u\n'
                    % ((name,) + t + (active, where, alloc, free)))
    with open('volinfo_table.bin', 'wb') as f:
        f.write(record('VOL001', 'Archive', 0x1234ABCD, 0, 1, T1, (4, 1, 0, 1024, 1024, 2048),
                       cabinet='JB1', location='0003,TOP'))
