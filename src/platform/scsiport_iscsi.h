// The iSCSI backend of the SCSI port: one logical unit of an iSCSI target,
// reached through libiscsi, presented to the class driver as path 0, target
// 0, LUN 0 (the unit's own LUN travels in the iSCSI header, never in the
// CDB). Thread-safe: commands are sent one at a time, each ending within its
// time-out (60 s when it states none, an hour at most): a target that does
// not answer in time fails it with SRB_STATUS_TIMEOUT, one that is lost or
// cannot be reached with SRB_STATUS_SELECTION_TIMEOUT. Either drops the
// session, and the next command logs in again.
#pragma once

#include <memory>
#include <string>

#include "platform/scsiport.h"

// The initiator names this system logs in with.
inline constexpr char kChangerInitiator[] = "iqn.2026-12.org.tessard:changer-host";
inline constexpr char kTapeInitiator[] = "iqn.2026-12.org.tessard:tape";

// url: iscsi://HOST[:PORT]/TARGET-IQN/LUN. Null with *error set (and a line
// on stderr saying why) when the target cannot be logged in to within ten
// seconds. Sense data
// comes back as the target sent it (fixed form), every byte kept.
std::shared_ptr<ScsiBackend> MakeIscsiBackend(const std::string& url, DWORD* error,
                                              const char* initiator = kChangerInitiator);
