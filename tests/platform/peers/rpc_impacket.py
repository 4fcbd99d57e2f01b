"""An outside DCE/RPC client (impacket) calling the run time's test interface.

Usage: rpc_impacket.py STRING_BINDING. Prints one line per check and exits 0
when every check holds.
"""
import sys
from struct import pack, unpack

from impacket.dcerpc.v5 import transport
from impacket.dcerpc.v5.dtypes import LONG, STR
from impacket.dcerpc.v5.ndr import NDRCALL, NDRPOINTER, NDRSTRUCT, NDRUniConformantArray
from impacket.dcerpc.v5.rpcrt import DCERPCException
from impacket.uuid import uuidtup_to_bin

IFACE = ('906B0CE0-C70B-1067-B317-00DD010662DA', '1.0')


class CHARS(NDRUniConformantArray):
    item = 'c'


class PCHARS(NDRPOINTER):
    referent = (('Data', CHARS),)


class RpcBuffer(NDRSTRUCT):
    structure = (('data', PCHARS), ('length', LONG))


class Echo(NDRCALL):
    opnum = 0
    structure = (('buf', RpcBuffer),)


class EchoResponse(NDRCALL):
    structure = (('buf', RpcBuffer), ('ErrorCode', LONG))


class Open(NDRCALL):
    opnum = 1
    structure = (('name', STR),)


class OpenResponse(NDRCALL):
    structure = (('handle', '20s'), ('ErrorCode', LONG))


class Close(NDRCALL):
    opnum = 2
    structure = (('handle', '20s'),)


class CloseResponse(NDRCALL):
    structure = (('handle', '20s'), ('ErrorCode', LONG))


def check(what, ok):
    print(('ok   ' if ok else 'FAIL ') + what)
    if not ok:
        sys.exit(1)


def main():
    dce = transport.DCERPCTransportFactory(sys.argv[1]).get_dce_rpc()
    dce.connect()
    dce.bind(uuidtup_to_bin(IFACE))
    check('bind', True)

    req = Echo()
    req['buf']['data'] = list(b'hello\x00')
    req['buf']['length'] = 6
    resp = dce.request(req)
    check('echo', b''.join(resp['buf']['data']) == b'hello\x00' and resp['buf']['length'] == 6)

    req = Open()
    req['name'] = 'impacket\x00'
    resp = dce.request(req)
    handle = resp['handle']
    check('open gives a handle', handle != b'\x00' * 20 and resp['ErrorCode'] == 0)
    req = Close()
    req['handle'] = handle
    resp = dce.request(req)
    check('close clears it', resp['handle'] == b'\x00' * 20 and resp['ErrorCode'] == 0)

    # A full transfer block: the reply comes in several fragments.
    dce.call(8, pack('<i', 60000))
    stub = dce.recv()
    offset, count = unpack('<II', stub[:8])
    data = stub[8:8 + count]
    check('block of 60000', count == 60000 and len(stub) == 8 + 60000 + 8 and
          all(b == i % 251 for i, b in enumerate(data)))

    try:
        dce.call(99, b'')
        dce.recv()
        check('bad opnum faults', False)
    except DCERPCException as e:
        check('bad opnum faults: ' + str(e), 'op_rng_error' in str(e))
    dce.disconnect()


main()
