// The server stubs of the client interface: one stub per procedure, all run
// by one algorithm from the interface's procedure table (unmarshal, look up
// the context handles, call the manager, marshal, free everything the stub
// or the manager allocated on every way out), and the interface object that
// start-up registers. Reentrant.
#pragma once

#include "platform/rpc.h"
#include "platform/zepif.h"

extern const RPC_SERVER_INTERFACE ZEP_SERVER_INTERFACE;

// A manager as the stubs call it: the call (for its binding) and the
// parameters in wire order; a context handle's value is *values[i].slot.
// Returns the procedure's status. A manager that replaces an in,out buffer
// leaves the old block to the stub.
using ZepManager = LONG (*)(RpcServerCall& call, ZepValue* values);

// The stub algorithm for one procedure; 0, or the fault to send.
ULONG ZepServerStub(RpcServerCall& call, const ZepProcedure& proc, ZepManager manager);
