// The iSCSI backend of the SCSI port: one logical unit of an iSCSI target,
// reached through libiscsi, presented to the class driver as path 0, target
// 0, LUN 0 (the unit's own LUN travels in the iSCSI header, never in the
// CDB). Thread-safe: commands are sent one at a time.
#pragma once

#include <memory>
#include <string>

#include "platform/scsiport.h"

// url: iscsi://HOST[:PORT]/TARGET-IQN/LUN. Null with *error set (and a line
// on stderr saying why) when the target cannot be logged in to.
std::shared_ptr<ScsiBackend> MakeIscsiBackend(const std::string& url, DWORD* error);
