// How the status headers (tqstatus.h, hssstatus.h, qestatus.h) declare their
// rows: each list is a macro of S(name, number, text) rows, and each row
// becomes one constant here and one string-table entry in tqerror.cpp.
#pragma once

#include "platform/nttypes.h"

#define TQ_DECLARE_STATUS(name, number, text) constexpr LONG name = number;
