// The storage manager's statuses (12544 and up): each one's name, number and
// string-table text, said once. Code everywhere uses the names; the string
// table of tqerror.cpp is built from this list.
#pragma once

#include "tqmisc/status.h"

// Lists each status once as a row of name, number and text, and applies the macro passed as S to
// every row, so that one list can produce both declarations and tables. Numbers rise but are not
// contiguous: nothing stands between 12599 and 12608, or between 12617 and 12624. A row's position
// is therefore not its number less 12544: 12608 is 64 above the base but is the 57th row, at index
// 56. Every row but the last ends in a backslash, and a line comment inside the list would swallow
// the rows after it.
#define HSM_STATUSES(S)                                                                          \
    S(HSM_ERROR_BASE, 12544, "General HSM Error")                                                \
    S(HSM_ERROR_GENERAL, 12545, "General HSM Error")                                             \
    S(HSM_ERROR_BAD_INPUT, 12546, "Bad input")                                                   \
    S(HSM_ERROR_NOT_OWNER, 12547, "Not owner")                                                   \
    S(HSM_ERROR_NO_MEMORY, 12548, "Server has run out of Memory")                                \
    S(HSM_ERROR_CONFIGURATION_FULL, 12549, "Configuration Full")                                 \
    S(HSM_ERROR_ALREADY_WRITING, 12550, "Already Writing")                                       \
    S(HSM_ERROR_NOT_WRITING, 12551, "Not Writing")                                               \
    S(HSM_ERROR_NEARLINE, 12552, "Document is Nearline")                                         \
    S(HSM_ERROR_OFFLINE, 12553, "Document is Offline")                                           \
    S(HSM_ERROR_TLM_MISMATCH, 12554, "TLM Mismatch")                                             \
    S(HSM_ERROR_NOT_STORED, 12555, "Document not stored on server")                              \
    S(HSM_ERROR_COMPONENT_NOT_ONLINE, 12556, "Document component not online")                    \
    S(HSM_ERROR_ALREADY_STORED, 12557, "Document already stored on server")                      \
    S(HSM_ERROR_OCCUPANT_EXISTS, 12558, "Occupant Exists")                                       \
    S(HSM_ERROR_INCONSISTENT_CONFIGURATION, 12559, "Inconsistent Configuration")                 \
    S(HSM_ERROR_TOO_MANY_STREAMS, 12560, "Too Many Streams")                                     \
    S(HSM_ERROR_STALE_DATABASE, 12561, "Stale Database")                                         \
    S(HSM_ERROR_ASSERT_FAILED, 12562, "Assert Failed")                                           \
    S(HSM_ERROR_INCONSISTENCY, 12563, "HSM Inconsistency")                                       \
    S(HSM_ERROR_STREAMS_OPEN, 12564, "Streams Still Open")                                       \
    S(HSM_ERROR_NO_PROPERTIES, 12565, "No Properties")                                           \
    S(HSM_ERROR_DOCUMENT_NOT_FOUND, 12566, "Document not found on server")                       \
    S(HSM_ERROR_STREAM_NOT_FOUND, 12567, "Stream Not Found")                                     \
    S(HSM_ERROR_OCCUPANT_DELETED, 12568, "Occupant Deleted")                                     \
    S(HSM_ERROR_TIMES_INCONSISTENT, 12569, "Times Inconsistent")                                 \
    S(HSM_ERROR_LOG_RECOVERY, 12570, "Log Recovery Failure")                                     \
    S(HSM_ERROR_IO_FAILURE, 12571, "I/O Failure")                                                \
    S(HSM_ERROR_INVALID_SLOT, 12572, "Invalid Jukebox Cabinet Slot")                             \
    S(HSM_ERROR_JUKEBOX_UNSUPPORTED, 12573, "Jukebox Unsupported")                               \
    S(HSM_ERROR_JUKEBOX_INCONSISTENT, 12574, "Jukebox Inconsistent with Database")               \
    S(HSM_ERROR_JUKEBOX_IN_ERROR, 12575, "Jukebox is in error")                                  \
    S(HSM_ERROR_VOLUME_NOT_FOUND, 12576, "Requested Volume not Found")                           \
    S(HSM_ERROR_DEVICE_NOT_FOUND, 12577, "Requested Device not Found")                           \
    S(HSM_ERROR_WIN32, 12578, "Error %d from WIN/NT call")                                       \
    S(HSM_ERROR_ACCOUNT_CHANGE, 12579, "Can't change account in the property sheet")             \
    S(HSM_ERROR_BAD_REGISTRY, 12580, "Invalid value in NT Registry")                             \
    S(HSM_ERROR_PROPERTY_SYNTAX, 12581, "Property Syntax Error")                                 \
    S(HSM_ERROR_MIGRATION_FAILED, 12582, "Migration Failed")                                     \
    S(HSM_ERROR_ACCOUNT_INVALID, 12583, "Account is Invalid")                                    \
    S(HSM_ERROR_ALREADY_MIGRATING, 12584, "Document is already migrating")                       \
    S(HSM_ERROR_MIGRATION_NOT_ALLOWED, 12585, "Migration is not allowed")                        \
    S(HSM_ERROR_VOLSET_NOT_FOUND, 12586, "Requested Volset not Found")                           \
    S(HSM_ERROR_RETRYABLE, 12587, "A retryable HSM error occurred")                              \
    S(HSM_ERROR_ACCOUNT_NOT_FOUND, 12588, "Requested Account not Found")                         \
    S(HSM_ERROR_WRONG_VOLUME, 12589, "Wrong Volume Mounted")                                     \
    S(HSM_ERROR_MAILSLOT_EMPTY, 12590, "The mailslot of the jukebox is empty")                   \
    S(HSM_ERROR_VOLCFG_INVALID, 12591, "Volume configuration file is invalid")                   \
    S(HSM_ERROR_CARTRIDGE_CONFLICT, 12592,                                                       \
      "The location of cartridges in a cabinet are "                                             \
      "conflicting")                                                                             \
    S(HSM_ERROR_MAILSLOT_FULL, 12593, "The mailslot is full")                                    \
    S(ZEP_WAITFOR_FAULT, 12594, "ZEP_WAITFOR_FAULT")                                             \
    S(HSM_ERROR_MUST_ASSIMILATE, 12595, "The Volume must be assimilated")                        \
    S(HSM_ERROR_ADMINISTERED, 12596, "The volume is being administered.")                        \
    S(HSM_ERROR_VOLUME_IN_USE, 12597, "The volume is in use.")                                   \
    S(HSM_ERROR_ABORTED, 12598, "The request has been aborted.")                                 \
    S(HSM_ERROR_ASSIMILATION_REPORT, 12599, "Opening assimilation report file failed")           \
    S(HSM_ERROR_VOLUME_NOT_AVAILABLE, 12608, "The volume is not available.")                     \
    S(HSM_ERROR_BACKUP_INVALID, 12609, "Backup volume is invalid.")                              \
    S(HSM_ERROR_ARGUMENT_MISSING, 12610, "Required Aministration command argument is missing")   \
    S(HSM_ERROR_VOLSET_EXISTS, 12611, "Volset already exists")                                   \
    S(HSM_ERROR_NAME_MISMATCH, 12612, "Volume name mismatches one in volume configuration file") \
    S(HSM_ERROR_VOLUME_EXISTS, 12613, "Volume name already exists")                              \
    S(HSM_ERROR_NOT_RECONCILED, 12614, "Volume can not be reconciled")                           \
    S(HSM_ERROR_VOLSET_NOT_EMPTY, 12615, "The volset is not empty (it still contains volumes)")  \
    S(HSM_ERROR_VOLSET_MISMATCH, 12616,                                                          \
      "Volset name does not match one in volume configuration "                                  \
      "file")                                                                                    \
    S(HSM_ERROR_BACKUP_ASSIMILATE, 12617, "Backup Volumes cannot be assimilated")                \
    S(HSM_ERROR_NO_VOLUME, 12624, "All volumes in volset are either full or being administered")

// Expands the list at file scope, the first row becoming TQ_DECLARE_STATUS(HSM_ERROR_BASE, 12544,
// "General HSM Error"). No separator stands between rows, so a macro passed as S has to supply
// whatever punctuation its output needs, and it must accept all three arguments even when it uses
// fewer. Texts split over two literals, as for 12592 and 12616, still arrive as one argument
// because adjacent literals join. A text is no key to its status: 12544 and 12545 share one. The
// text of 12578 holds a %d, so it needs an integer argument wherever it serves as a printf format.
HSM_STATUSES(TQ_DECLARE_STATUS)
