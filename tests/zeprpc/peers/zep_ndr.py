#!/usr/bin/python3
# The stub bytes of the Tessard client interface's 38 procedures, encoded by
# impacket's own NDR engine from the interface's parameter table, for sample
# values both this script and the C++ test derive by the same rules:
#   in handle 11111111-2222-3333-4444-555555555555, out handle 66666666-...
#   string param i "str<i>", GUID 01234567-89AB-CDEF-0123-456789ABCDEF,
#   version 2.3, short 100+i, char 'L', long in 1000+i, long out 2000+i,
#   enum16 3, in buffers "in<i>", out buffers "out<i>" (Connect's reply goes
#   out null, BeginSave's thumbnail comes back null), document id 36 chars,
#   file name "C:\in.img" in and "\\HOST\pipe\svc\1a2b" out, a 10-byte block
#   in, a 7-byte block out, rights [1,2,3] in and [0x21,3,0xFFFF] out, the
#   server info of \\HOST\SVC, status 0x3000 + the procedure number.
# Prints "NN name request|response HEX" lines. Alignment pad is written as
# zeros (impacket marks pad with debug bytes; NDR leaves pad unspecified).
import importlib.util
import re
import sys
import uuid

import impacket.dcerpc.v5  # noqa: F401  (the package, before its ndr module)

spec = importlib.util.find_spec('impacket.dcerpc.v5.ndr')
source = open(spec.origin).read()
source = re.sub(r"b'\\x[0-9a-fA-F]{2}'\*(pad0?)", r"b'\\x00'*\1", source)
ndr = importlib.util.module_from_spec(spec)
sys.modules['impacket.dcerpc.v5.ndr'] = ndr
exec(compile(source, spec.origin, 'exec'), ndr.__dict__)

from impacket.dcerpc.v5.ndr import (NDRCALL, NDRSTRUCT, NDRPOINTER, NDRUniConformantArray,  # noqa: E402
                                    NDRUniVaryingArray, NDRUniFixedArray,
                                    NDRConformantVaryingString, NDRVaryingString)
from impacket.dcerpc.v5.dtypes import LONG, SHORT, USHORT, ULONG, CHAR  # noqa: E402


# Byte arrays rather than "16s" fields: impacket aligns a format field to its
# whole size, where NDR aligns bytes to 1.
class BYTES16(NDRUniFixedArray):
    def getDataLen(self, data, offset=0):
        return 16


class BYTES8(NDRUniFixedArray):
    def getDataLen(self, data, offset=0):
        return 8


class CTX(NDRSTRUCT):
    structure = (('attributes', ULONG), ('uuid', BYTES16))


class GUIDREF(NDRSTRUCT):
    structure = (('Data1', ULONG), ('Data2', USHORT), ('Data3', USHORT), ('Data4', BYTES8))


class RPC_VERSION(NDRSTRUCT):
    structure = (('major', SHORT), ('minor', SHORT))


class CHARS(NDRUniConformantArray):
    item = 'c'


class PCHARS(NDRPOINTER):
    referent = (('Data', CHARS),)


class RPC_BUFFER(NDRSTRUCT):
    structure = (('data', PCHARS), ('length', LONG))


class CHAR80(NDRUniFixedArray):
    def getDataLen(self, data, offset=0):
        return 80


class RPC_SERVER_INFO(NDRSTRUCT):
    structure = (('uncName', CHAR80), ('displayName', CHAR80), ('flag', SHORT))


class STRING(NDRConformantVaryingString):
    item = 'c'


class FIXED_STRING(NDRVaryingString):
    item = 'c'


class BLOCK(NDRUniVaryingArray):
    item = 'c'


class LONGS(NDRUniConformantArray):
    item = '<l'


# Kinds: h binding, c/C/o ctx in/in,out/out, i/I/O io ctx in/in,out/out,
# s string, g guid, v/V version in/out, b/B/X buffer in/in,out/out,
# w short in, y char in, l/L/M long in/out/in,out, e enum16 out,
# d document id out, f file name in,out, k/K block in/out, r rights in,out,
# n server info out.
PROCEDURES = [
    ('Connect', 'hsgvBo'), ('Disconnect', 'C'), ('Reconnect', 'hgo'), ('GetServerInfo', 'hn'),
    ('NewDocumentId', 'cd'), ('CloseDocument', 'csw'), ('DeleteDocument', 'cs'),
    ('BeginGet', 'cswwBfLO'), ('ReadBlock', 'iKL'), ('EndGet', 'Iw'),
    ('BeginSave', 'cswwBBfO'), ('WriteBlock', 'ikl'), ('EndSave', 'Iw'),
    ('GetProperties', 'cswB'), ('GetThumbnail', 'cswB'), ('SearchDocuments', 'csBLM'),
    ('Shutdown', 'c'), ('AdminCommand', 'cwbX'), ('GetServerVersion', 'hV'),
    ('CreateFolder', 'csss'), ('GetFolderRelationship', 'csse'), ('DeleteFolder', 'csl'),
    ('MoveDocsFolders', 'cssl'), ('CopyDocsFolders', 'cssBl'),
    ('GetDomainAccounts', 'cslBLLLLL'), ('GetObjectAcl', 'cslBLL'), ('SetObjectAcls', 'cslllb'),
    ('GetUserGroups', 'cssBLLL'), ('GetGroupMembers', 'cssyBLL'), ('GetAccessRights', 'csrl'),
    ('CreateQueue', 'csss'), ('CreateQueueEntry', 'csss'), ('QueueEntryMove', 'css'),
    ('UnlockQueueEntry', 'cs'), ('LockNextQueueEntry', 'csbwwXX'), ('LockQueueEntry', 'cswwX'),
    ('GetParentFolders', 'cswLX'), ('ListDomains', 'cBL'),
]

IN_KINDS = set('cCiIsgvbBwylMfkr')
OUT_KINDS = set('CoIOVBXLMedfKrn')
TYPES = {
    'c': CTX, 'C': CTX, 'o': CTX, 'i': CTX, 'I': CTX, 'O': CTX, 's': STRING, 'g': GUIDREF,
    'v': RPC_VERSION, 'V': RPC_VERSION, 'b': RPC_BUFFER, 'B': RPC_BUFFER, 'X': RPC_BUFFER,
    'w': SHORT, 'y': CHAR, 'l': LONG, 'L': LONG, 'M': LONG, 'e': USHORT, 'd': FIXED_STRING,
    'f': FIXED_STRING, 'k': BLOCK, 'K': BLOCK, 'r': LONGS, 'n': RPC_SERVER_INFO,
}

IN_HANDLE = uuid.UUID('11111111-2222-3333-4444-555555555555').bytes_le
OUT_HANDLE = uuid.UUID('66666666-7777-8888-9999-aaaaaaaaaaaa').bytes_le


class Referents:
    """Unique pointers get 0x20000, 0x20004, ... in the order they travel."""

    def __init__(self):
        self.next = 0x20000

    def take(self):
        r = self.next
        self.next += 4
        return r


def ctx(handle):
    c = CTX()
    c['attributes'] = 0
    c['uuid'] = handle
    return c


def buffer(refs, text):
    b = RPC_BUFFER()
    pointer = b.fields['data']
    if text is None:
        pointer['ReferentID'] = 0
        b['length'] = 0
    else:
        data = text.encode() + b'\0'
        pointer['ReferentID'] = refs.take()
        pointer['Data'] = data
        b['length'] = len(data)
    return b


def value(name, kinds, i, kind, request, refs):
    if kind in 'cCiI' and request:
        return ctx(IN_HANDLE)
    if kind in 'CoIO':
        return ctx(OUT_HANDLE)
    if kind == 's':
        s = STRING()
        s['Data'] = ('str%d' % i).encode() + b'\0'
        return s
    if kind == 'g':
        g = GUIDREF()
        g['Data1'], g['Data2'], g['Data3'] = 0x01234567, 0x89AB, 0xCDEF
        g['Data4'] = bytes.fromhex('0123456789ABCDEF')
        return g
    if kind in 'vV':
        v = RPC_VERSION()
        v['major'], v['minor'] = 2, 3
        return v
    if kind in 'bBX':
        if request:
            text = None if name == 'Connect' else 'in%d' % i
        else:
            text = None if (name == 'BeginSave' and i == 5) else 'out%d' % i
        return buffer(refs, text)
    if kind == 'w':
        return 100 + i
    if kind == 'y':
        return ord('L')
    if kind == 'l':
        return 1000 + i
    if kind in 'LM':
        return (1000 + i) if request else (2000 + i)
    if kind == 'e':
        return 3
    if kind == 'd':
        f = FIXED_STRING()
        f['Data'] = b'0123456789ABCDEF0123456789ABCDEF0123'
        return f
    if kind == 'f':
        f = FIXED_STRING()
        f['Data'] = b'C:\\in.img' if request else b'\\\\HOST\\pipe\\svc\\1a2b'
        return f
    if kind == 'k':
        blk = BLOCK()
        blk['Data'] = bytes(range(10))
        return blk
    if kind == 'K':
        blk = BLOCK()
        blk['Data'] = b'abcdefg'
        return blk
    if kind == 'r':
        r = LONGS()
        r['Data'] = [1, 2, 3] if request else [0x21, 3, 0xFFFF]
        return r
    if kind == 'n':
        n = RPC_SERVER_INFO()
        n['uncName'] = b'\\\\HOST\\SVC'.ljust(80, b'\0')
        n['displayName'] = b'Belvorane Imaging Services'.ljust(80, b'\0')
        n['flag'] = 1
        return n
    raise ValueError(kind)


def counts(kinds, i, request):
    """The long after a block or the rights array is its count."""
    before = kinds[i - 1] if i else ''
    if before == 'k':
        return 10
    if before == 'K':
        return 7
    if before == 'r':
        return 3
    return None


def encode(opnum, name, kinds, request):
    params = []
    refs = Referents()
    for i, kind in enumerate(kinds):
        if kind == 'h':
            continue
        wanted = IN_KINDS if request else OUT_KINDS
        if kind not in wanted:
            continue
        params.append(('p%d' % i, TYPES[kind], value(name, kinds, i, kind, request, refs), kind, i))
    status = not (name == 'Shutdown')

    class Call(NDRCALL):
        structure = tuple((p[0], p[1]) for p in params) + ((('status', LONG),) if status and not request else ())

    call = Call()
    for pname, _, v, kind, i in params:
        c = counts(kinds, i, request)
        call[pname] = c if c is not None and kind in 'lL' else v
    if status and not request:
        call['status'] = 0x3000 + opnum
    return call.getData()


def main():
    for opnum, (name, kinds) in enumerate(PROCEDURES):
        for request in (True, False):
            data = encode(opnum, name, kinds, request)
            print('%02d %s %s %s' % (opnum, name, 'request' if request else 'response', data.hex()))


if __name__ == '__main__':
    main()
