// The event log: register an event source, report events, deregister. Each
// record is one JSON line (time, source, type, category, id, strings)
// appended to TESSARD_HOME/eventlog/Application.jsonl, atomically among all
// our processes, and is also sent through syslog. Thread-safe.
#pragma once

#include "platform/handle.h"
#include "platform/nttypes.h"

constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// `server` must be null, empty or this computer ("\\NAME" or "NAME");
// another gives ERROR_BAD_NETPATH. Returns null on failure.
HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source);

// `user_sid` is not recorded. Raw data, where given, is kept as hex text.
BOOL ReportEventA(HANDLE source, WORD type, WORD category, DWORD event_id, void* user_sid,
                  WORD num_strings, DWORD data_size, LPCSTR* strings, LPVOID raw_data);

BOOL DeregisterEventSource(HANDLE source);
