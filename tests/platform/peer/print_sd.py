import sys
from samba.dcerpc import security
from samba.ndr import ndr_unpack
sd = ndr_unpack(security.descriptor, bytes.fromhex(sys.argv[1]))
print("control %04x" % sd.type)
print("owner", sd.owner_sid)
print("group", sd.group_sid)
for name, acl in (("dacl", sd.dacl), ("sacl", sd.sacl)):
    if acl is None:
        print(name, "none")
        continue
    print(name, "revision", acl.revision, "count", acl.num_aces)
    for ace in acl.aces:
        print(" ", ace.type, "%02x" % ace.flags, "%08x" % ace.access_mask, ace.trustee)
