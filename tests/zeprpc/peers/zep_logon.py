#!/usr/bin/python3
# An outside client of a Tessard server: impacket binds over TCP with NTLM at
# the level asked, then calls GetServerInfo, Connect (version 2.3),
# AdminCommand 2 and Disconnect, printing one "step value" line each; a
# fault prints "fault CODE" and ends the run.
#   zep_logon.py HOST PORT LEVEL USER PASSWORD-FILE [DOMAIN]
import os
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zep_ndr  # noqa: E402  (its types and impacket with zero pad)

from impacket.dcerpc.v5 import transport  # noqa: E402
from impacket.dcerpc.v5.rpcrt import DCERPCException  # noqa: E402
from impacket.dcerpc.v5.ndr import NDRCALL  # noqa: E402
from impacket.dcerpc.v5.dtypes import LONG, SHORT  # noqa: E402
from impacket.uuid import uuidtup_to_bin  # noqa: E402

INTERFACE = uuidtup_to_bin(('906B0CE0-C70B-1067-B317-00DD010662DA', '1.0'))


class GetServerInfo(NDRCALL):
    opnum = 3
    structure = ()


class GetServerInfoResponse(NDRCALL):
    structure = (('info', zep_ndr.RPC_SERVER_INFO), ('status', LONG))


class Connect(NDRCALL):
    opnum = 0
    structure = (('serverName', zep_ndr.STRING), ('clientId', zep_ndr.GUIDREF),
                 ('version', zep_ndr.RPC_VERSION), ('reply', zep_ndr.RPC_BUFFER))


class ConnectResponse(NDRCALL):
    structure = (('reply', zep_ndr.RPC_BUFFER), ('ctx', zep_ndr.CTX), ('status', LONG))


class AdminCommand(NDRCALL):
    opnum = 17
    structure = (('ctx', zep_ndr.CTX), ('code', SHORT), ('request', zep_ndr.RPC_BUFFER))


class AdminCommandResponse(NDRCALL):
    structure = (('reply', zep_ndr.RPC_BUFFER), ('status', LONG))


class Disconnect(NDRCALL):
    opnum = 1
    structure = (('ctx', zep_ndr.CTX),)


class DisconnectResponse(NDRCALL):
    structure = (('ctx', zep_ndr.CTX), ('status', LONG))


def call(dce, request, response_class):
    dce.call(request.opnum, request)
    return response_class(dce.recv())


def main():
    host, port, level, user, password_file = sys.argv[1:6]
    domain = sys.argv[6] if len(sys.argv) > 6 else ''
    password = open(password_file).read().split('\n')[0]
    rpc = transport.DCERPCTransportFactory('ncacn_ip_tcp:%s[%s]' % (host, port))
    rpc.set_credentials(user, password, domain)
    dce = rpc.get_dce_rpc()
    dce.set_auth_type(10)
    dce.set_auth_level(int(level))
    dce.connect()
    dce.bind(INTERFACE)
    print('bind ok')
    try:
        info = call(dce, GetServerInfo(), GetServerInfoResponse)
        name = bytes(info['info']['uncName']).split(b'\0')[0]
        print('info %d' % info['status'])
        c = Connect()
        c['serverName'] = name + b'\0'
        g = uuid.uuid4()
        c['clientId']['Data1'] = g.fields[0]
        c['clientId']['Data2'] = g.fields[1]
        c['clientId']['Data3'] = g.fields[2]
        c['clientId']['Data4'] = g.bytes[8:]
        c['version']['major'], c['version']['minor'] = 2, 3
        c['reply'].fields['data']['ReferentID'] = 0
        c['reply']['length'] = 0
        connected = call(dce, c, ConnectResponse)
        print('connect %d' % connected['status'])
        a = AdminCommand()
        a['ctx'] = connected['ctx']
        a['code'] = 2
        request = b'impacket\t3\0'
        a['request'].fields['data']['ReferentID'] = 0x20000
        a['request'].fields['data']['Data'] = request
        a['request']['length'] = len(request)
        print('name %d' % call(dce, a, AdminCommandResponse)['status'])
        d = Disconnect()
        d['ctx'] = connected['ctx']
        print('disconnect %d' % call(dce, d, DisconnectResponse)['status'])
    except DCERPCException as e:
        code = e.get_error_code()
        print('fault %s' % (code if code is not None else str(e)))
    sys.stdout.flush()


main()
