// Preparation of an NT volume whose medium was just put in a drive: the
// configuration record read (or made for a blank medium) and reconciled with
// what the volume holds from its VOLUME row (`Volume::InitVolume`,
// `MediaNT::ReconcileConfig`), and the replay of the intent log a crash left
// (`Volume::RecoverLog`). Each runs under the volume's lock, which its
// caller (InitializeInDrive) holds too; a replay runs with the lock left.
#include <cstring>
#include <string>
#include <vector>

#include "hss/device.h"
#include "hss/mednt.h"
#include "hss/volenum.h"
#include "hss/volrow.h"
#include "hss/volset.h"
#include "platform/byteorder.h"
#include "platform/clock.h"
#include "platform/crt.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/sync.h"
#include "tqmisc/convert.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/tqstring.h"
#include "tqqe/qesearch.h"
#include "tqqe/qetable.h"

namespace {
constexpr const char* MODULE = "mednt";
constexpr DWORD TRACE_RECOVERY = 0x2;
constexpr DWORD TRACE_MODDOCS = 0x400;
constexpr std::size_t DISPLAY_TIME_CHARS = 24;

#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

[[noreturn]] void FatalNtError(DWORD error, unsigned line) {
    HssFatal(static_cast<LONG>(error), "NT Error", MODULE, line);
}

[[noreturn]] void Assert(const char* text, unsigned line) {
    HssFatal(HSM_ERROR_ASSERT_FAILED, text, MODULE, line);
}

// Makes one folder of the volume; one that is there already is fine. The
// new entry is flushed in its parent: the documents filed below it must not
// lose their folder to a power cut.
void MakeVolumeFolder(const std::string& folder) {
    if (!CreateDirectoryA(folder.c_str(), nullptr)) {
        DWORD error = GetLastError();
        if (error == ERROR_ALREADY_EXISTS) return;
        REPORT(static_cast<LONG>(error), ERR_ALL, "Unable to create folder %s", folder.c_str());
        FatalNtError(error, __LINE__);
    }
    std::string parent = folder.substr(0, folder.rfind('\\'));
    if (!parent.empty() && parent.back() == ':') parent += '\\';
    if (!FlushVolumeFolder(parent)) FatalNtError(GetLastError(), __LINE__);
}

// Whether a MODDOCS file belongs to one of the documents whose slots are
// kept: its name is the document number in hexadecimal and an extension.
bool NamedByKeptSlot(const char* file, const std::vector<DWORD>& kept) {
    const char* dot = std::strchr(file, '.');
    std::string stem(file, dot ? static_cast<std::size_t>(dot - file) : std::strlen(file));
    for (DWORD shortName : kept)
        if (_stricmp(stem.c_str(), ShortNameToHex(shortName).c_str()) == 0) return true;
    return false;
}

}  // namespace

LONG MediaNT::InitVolume(BOOL create, DWORD serialNumber) {
    CriticalSectionGuard hold(LockSection());
    BOOL invalid = TRUE;
    if (LONG status = ReadConfig(create, &invalid, FALSE, InRecoverMode() ? TRUE : FALSE)) {
        // A record that failed its checks is never written back as it was read.
        return RefuseMount(status);
    }
    if (invalid) {
        // An empty or cut record.
        if (!create) {
            REPORT(HSM_ERROR_VOLUME_NOT_FOUND, ERR_ALL,
                   "Incompatible config file found on volume %s", name_);
            return RefuseMount(HSM_ERROR_VOLUME_NOT_FOUND);
        }
        // A fresh record over a volume whose copies have rows would drop
        // every document on it from use: such a volume is refused for an
        // administrator to repair, never prepared afresh.
        bool used = false;
        if (LONG status = HasCopyRows(&used)) {
            REPORT(status, ERR_ALL, "Unable to reconcile volume %s", name_);
            return RefuseMount(HSM_ERROR_NOT_RECONCILED);
        }
        if (used) {
            REPORT(HSM_ERROR_VOLUME_NOT_FOUND, ERR_ALL,
                   "Incompatible config file found on volume %s", name_);
            REPORT(HSM_ERROR_VOLUME_NOT_FOUND, ERR_ALL,
                   "Volume %s has copies in the database: its config file is not made anew", name_);
            REPORT(HSM_ERROR_VOLUME_NOT_FOUND, ERR_ALL, "Unable to reconcile volume %s", name_);
            return RefuseMount(HSM_ERROR_NOT_RECONCILED);
        }
        REPORT(0, ERR_ALL, "Preparing volume %s for use by Tessard Server", name_);
        NewRecord(FALSE);
        ledger_->GetCounts(&record_->space);
        MirrorRecord();
        ++pendingConfigChanges_;
        SyncCommitSemaphore();
    }
    SetVolumeConfigText(rootFolder_, sizeof rootFolder_, record_->rootFolder);
    if (enumerator_)
        if (LONG status = enumerator_->Resume()) REPORT(status, ERR_ALL, "mounting enumerator");
    if (LONG status = ReconcileConfig(serialNumber, FALSE)) {
        REPORT(status, ERR_ALL, "Unable to reconcile volume %s", name_);
        return RefuseMount(HSM_ERROR_NOT_RECONCILED);
    }
    ledger_->CorrectFreeSpace();
    if (TraceOn(TRACE_LEDGER)) {
        SpaceRecord s;
        ledger_->GetCounts(&s);
        REPORT(0, ERR_TRACE,
               "Volume %s init: MaxCreate %d, MaxAllowed %d\n\tUngroomed %d, Dirty %d, Clean %d, "
               "Deleted %d",
               name_, static_cast<int>(s.maxCreates.Low()), static_cast<int>(s.maxAllowed.Low()),
               static_cast<int>(s.ungroomedBoth.Low()), static_cast<int>(s.groomedDirty.Low()),
               static_cast<int>(s.groomedClean.Low()), static_cast<int>(s.deleted.Low()));
    }
    SetState(VOLUME_STATE_MOUNTED, GetDevice());
    Flush(FALSE);
    // The document and modify folders are the volume's own also when it is
    // the whole medium ("\"): only the root folder itself is the medium's.
    if (std::strcmp(rootFolder_, "\\") != 0) MakeVolumeFolder(GetRootPath());
    MakeVolumeFolder(GetDocsPath(FALSE));
    MakeVolumeFolder(GetDocsPath(TRUE));
    return 0;
}

LONG MediaNT::RefuseMount(LONG status) {
    // The reconciliation may have changed the row (an assimilation state of
    // 1): that is written; the record image is not.
    pendingConfigChanges_ = 0;
    FlushConfig(TRUE, nullptr);
    WriteRow(FALSE, FALSE);
    return status;
}

LONG MediaNT::HasCopyRows(bool* any) {
    *any = false;
    std::string criteria;
    if (LONG status = CopyRowCriteria(name_, GetVolsetName(), &criteria)) return status;
    CQString rows;
    LONG count = 0, end = 0;
    DWORD status = qeRunSearch(criteria.c_str(), "immigrantID\r\n", 1, &count, &end, rows);
    if (status != 0) return static_cast<LONG>(status);
    *any = count > 0;
    return 0;
}

LONG MediaNT::ReconcileConfig(DWORD serial, BOOL keepBackupFlag) {
    CriticalSectionGuard hold(LockSection());
    if (!record_) Assert("reconcile without volcfg", __LINE__);
    const bool recovery = InRecoverMode();
    const bool backupSet = volumeSet_ && volumeSet_->IsBackup();

    if (!keepBackupFlag && (record_->flags & VOLCFG_FLAG_BACKUP) != 0) {
        if (!recovery) {
            REPORT(HSM_ERROR_WRONG_VOLUME, ERR_ALL, "Backup copy of volume %s found (%X)", name_,
                   static_cast<unsigned>(serialNumber_.load()));
            return HSM_ERROR_WRONG_VOLUME;
        }
        REPORT(0, ERR_ALL, "Clearing backup flag for volume %s (%X)", name_,
               static_cast<unsigned>(serialNumber_.load()));
        record_->flags &= ~VOLCFG_FLAG_BACKUP;
        ++pendingConfigChanges_;
        MirrorRecord();
    }

    const FILETIME stamp = FileTimeFromUInt64(record_->stamp);
    const int c = CompareFileTimes(stamp, LoadTimeLastModified());

    if (assimState_ == VOLUME_ASSIM_CHECK) {
        if (c == 0) {
            REPORT(0, ERR_ALL, "Assimilation not needed for volume %s", name_);
            SetAssimState(VOLUME_ASSIM_NONE);
        } else {
            REPORT(HSM_ERROR_MUST_ASSIMILATE, ERR_ALL,
                   "Time Last Modified check failed for volume %s", name_);
            SetAssimState(VOLUME_ASSIM_NEEDED);
        }
    }
    if (assimState_ != VOLUME_ASSIM_NONE) {
        if (!backupSet) {
            REPORT(HSM_ERROR_MUST_ASSIMILATE, ERR_ALL, "Volume %s can not be mounted", name_);
            if (!recovery) return HSM_ERROR_MUST_ASSIMILATE;
        }
        REPORT(0, ERR_ALL, "Clearing assimilation state in database for volume %s", name_);
        SetAssimState(VOLUME_ASSIM_NONE);
    }

    if (c < 0) {
        // The row was written after the record: the record's last write may
        // be lost, and the medium must be checked before it is used.
        SetAssimState(VOLUME_ASSIM_NEEDED);
        if (backupSet) {
            SetAssimState(VOLUME_ASSIM_NONE);
        } else {
            char database[DISPLAY_TIME_CHARS];
            char record[DISPLAY_TIME_CHARS];
            REPORT(HSM_ERROR_TLM_MISMATCH, ERR_ALL,
                   "Database tlm(%s) is newer than config file tlm(%s) for volume %s",
                   qeFileTimeToDisplay(LoadTimeLastModified(), database),
                   qeFileTimeToDisplay(stamp, record), name_);
            if (!recovery) return HSM_ERROR_TLM_MISMATCH;
        }
        REPORT(0, ERR_ALL, "Correcting tlm in database for volume %s", name_);
        SetTimeLastModified(stamp);
    }

    if (serial != serialNumber_) {
        REPORT(backupSet ? 0 : HSM_ERROR_WRONG_VOLUME, ERR_ALL,
               "Serial number mismatch for volume %s (database %X, actual %X)", name_,
               static_cast<unsigned>(serialNumber_.load()), static_cast<unsigned>(serial));
        if (!recovery && !backupSet) return HSM_ERROR_WRONG_VOLUME;
        REPORT(0, ERR_ALL, "Correcting volume serial number in database for volume %s", name_);
        SetSerialNumber(serial);
        MarkRowChanged();
    }
    if (serial != record_->serialNumber) {
        REPORT(HSM_ERROR_WRONG_VOLUME, ERR_ALL,
               "Serial number mismatch for volume %s (config file %X, actual %X)", name_,
               static_cast<unsigned>(record_->serialNumber), static_cast<unsigned>(serial));
        if (!recovery) return HSM_ERROR_WRONG_VOLUME;
        REPORT(0, ERR_ALL, "Correcting volume serial number in config file for volume %s", name_);
        record_->serialNumber = serial;
        ++pendingConfigChanges_;
    }

    // The larger number given out so far survives, so no number is reused
    // for a file that may be on the medium already.
    const DWORD known = lastImageNumber_;
    if (known != VOLCFG_NO_IMAGE &&
        (record_->lastImageNumber == VOLCFG_NO_IMAGE || record_->lastImageNumber < known)) {
        record_->lastImageNumber = known;
        ++pendingConfigChanges_;
    }
    if (lastImageNumber_ != record_->lastImageNumber) {
        lastImageNumber_ = record_->lastImageNumber;
        MarkRowChanged();
    }

    ledger_->Reconcile(record_->space, TRUE);
    if (!recovery) return 0;
    return TakeRecordedNames();
}

LONG MediaNT::TakeRecordedNames() {
    // Recovery mode is a console mode: no other thread uses the volume while
    // its names change.
    const bool renamed = _stricmp(record_->volumeName, name_) != 0;
    if (renamed && !IsPlainVolumeName(record_->volumeName)) {
        REPORT(HSM_ERROR_BAD_INPUT, ERR_ALL,
               "Volume %s: its config file names it with a name that is not a plain volume name",
               name_);
        return HSM_ERROR_BAD_INPUT;
    }
    if (renamed) {
        REPORT(0, ERR_TRACE_LOG, "Correcting volume's name");
        char oldName[sizeof name_];
        std::memcpy(oldName, name_, sizeof name_);
        SetVolumeConfigText(name_, sizeof name_, record_->volumeName);
        if (volumeSet_) volumeSet_->MemberRenamed(this, oldName);
        MarkRowChanged();
    }
    if (_stricmp(record_->volsetName, GetVolsetName()) == 0) return 0;
    REPORT(0, ERR_TRACE_LOG, "Correcting volume's volset");
    VolumeSet* to = FindVolumeSet(record_->volsetName);
    if (!to) {
        REPORT(HSM_ERROR_VOLSET_NOT_FOUND, ERR_ALL, "bad cfg file");
        return HSM_ERROR_VOLSET_NOT_FOUND;
    }
    VolumeSet* from = volumeSet_;
    const bool member = from && from->RemoveMember(this);
    volumeSet_ = to;
    ledger_->SetParent(to->GetBudget());
    MarkRowChanged();
    if (member)
        if (LONG status = to->AddVolume(this, FALSE)) return status;
    return 0;
}

LONG MediaNT::RecoverLog() {
    CriticalSectionGuard hold(LockSection());
    if (!record_) Assert("recovering volume without volcfg", __LINE__);
    SyncCommitSemaphore();
    recoveringThread_ = GetCurrentThreadId();
    const LogReplayFunction replay = GetLogReplayFunction();
    ErrorRecord* errors = ErrorThreadRecord();
    std::vector<DWORD> kept;  // the document numbers of the slots kept
    bool failed = false;
    for (DWORD i = 0; i < VOLCFG_SLOTS; ++i) {
        const IntentSlot logged = record_->slots[i];
        if (logged.intent == IntentNone) continue;
        // Reports name the document by the first 32 bits of its id.
        ErrorSetObject(errors, GetLe32(logged.documentId));
        if (TraceOn(TRACE_RECOVERY))
            REPORT(0, ERR_TRACE, "Recovering a transaction in the volume log file");
        LONG status = HSM_ERROR_LOG_RECOVERY;
        if (!replay) {
            REPORT(HSM_ERROR_LOG_RECOVERY, ERR_ALL,
                   "Volume %s: no migration engine to replay the transaction of slot %u", name_,
                   static_cast<unsigned>(i));
        } else {
            LoggedIntent intent;
            intent.slot = i;
            intent.intent = logged.intent;
            std::memcpy(intent.documentId.bytes, logged.documentId, sizeof logged.documentId);
            intent.shortName = logged.shortName;
            intent.tla = FileTimeFromUInt64(logged.tla);
            intent.tlm = FileTimeFromUInt64(logged.tlm);
            // The replay takes the document's locks, which come before the
            // volume's: every level this thread holds is left for it. The
            // replay never throws, so the levels are always taken again.
            const LONG levels = LockCount();
            for (LONG n = 0; n < levels; ++n) Unlock();
            status = replay(this, intent);
            for (LONG n = 0; n < levels; ++n) Lock();
            if (status != 0)
                REPORT(HSM_ERROR_LOG_RECOVERY, ERR_ALL,
                       "Volume %s: the transaction of slot %u failed to replay (%d)", name_,
                       static_cast<unsigned>(i), static_cast<int>(status));
        }
        // While the lock was left another transaction may have taken the
        // slot the replay freed: only the logged intent itself is this one.
        IntentSlot& slot = record_->slots[i];
        if (status != 0) {
            // The only copy of the new data may be in MODDOCS: the slot and
            // its files wait for the next mount.
            failed = true;
            if (slot == logged) kept.push_back(logged.shortName);
            continue;
        }
        if (slot == logged) {
            REPORT(HSM_ERROR_LOG_RECOVERY, ERR_ALL, "Recovered and not NOOP");
            slot = IntentSlot{};
            --record_->openIntents;
            --slotsHeld_;
            ++pendingConfigChanges_;
            if (!ReleaseSemaphore(commitSemaphore_, 1, nullptr))
                FatalNtError(GetLastError(), __LINE__);
        }
    }
    ErrorSetObject(errors, 0);

    DWORD used = 0;
    for (const IntentSlot& s : record_->slots) used += s.intent != IntentNone ? 1 : 0;
    if (record_->openIntents != used) {
        REPORT(HSM_ERROR_LOG_RECOVERY, ERR_ALL, "Recovery Count Mismatch");
        record_->openIntents = used;
        ++pendingConfigChanges_;
    }

    // What is left in MODDOCS never reached its intent, or was moved by its
    // replay: only the files of kept slots stay. Folders are not removed.
    const std::string moddocs = GetDocsPath(TRUE);
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA((moddocs + "\\*.*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) REPORT(static_cast<LONG>(error), ERR_ALL, "NT Error");
    } else {
        do {
            if (entry.cFileName[0] == '.' || (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
                NamedByKeptSlot(entry.cFileName, kept))
                continue;
            if (TraceOn(TRACE_MODDOCS)) REPORT(0, ERR_TRACE, "Deleting MODDOCS file");
            std::string file = moddocs + "\\" + entry.cFileName;
            if (!DeleteFileA(file.c_str()))
                REPORT(static_cast<LONG>(GetLastError()), ERR_LOG, "NT Error");
        } while (FindNextFileA(find, &entry));
        DWORD error = GetLastError();
        if (error != ERROR_NO_MORE_FILES) REPORT(static_cast<LONG>(error), ERR_ALL, "NT Error");
        if (!FindClose(find)) FatalNtError(GetLastError(), __LINE__);
    }
    recoveringThread_ = 0;
    if (!failed) return 0;
    REPORT(HSM_ERROR_LOG_RECOVERY, ERR_ALL,
           "Volume %s keeps %u transactions of its log for its next mount", name_,
           static_cast<unsigned>(kept.size()));
    return HSM_ERROR_LOG_RECOVERY;
}
