// The backup, copy, erase and restore commands of `MediaNT`: each builds the
// command text of its setting (a format, an xcopy, an ntbackup) and runs it
// through RunCommandInConsole, then rewrites the configuration record of the
// copy. Every inserted path and label is quoted so it stays one argument,
// and a setting is filled only at its own insertions: it is registry text,
// never a format.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hss/device.h"
#include "hss/mednt.h"
#include "hss/volset.h"
#include "platform/crt.h"
#include "platform/drives.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "tqmisc/convert.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/hssstatus.h"
#include "tqmisc/runconsole.h"
#include "tqmisc/settings.h"

namespace {

constexpr const char* MODULE = "mednt";
constexpr char CONSOLE_PREFIX[] = "cmd /c echo | ";
constexpr char DOCS_FOLDER[] = "DOCS";
constexpr char MODDOCS_FOLDER[] = "MODDOCS";
constexpr char FORMAT_PROGRAM[] = "format";
constexpr size_t TAPE_COMMAND_CHARS = 600;  // what the message formatter's buffer holds
constexpr DWORD LABEL_CHARS = 33;

// The console backup reads the same registry values with defaults of its
// own: its copy is not verified unless the administrator asks for it.
constinit RegValue DriveBackupPrepare(&Settings::HSMKey, "BackupPrepare", REG_SZ, "format %s /Q");
constinit RegValue DriveBackupCommand(&Settings::HSMKey, "BackupCommand", REG_SZ,
                                      "xcopy %s %s /E /I /F");

#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

[[noreturn]] void Assert(const char* text, unsigned line) {
    HssFatal(HSM_ERROR_ASSERT_FAILED, text, MODULE, line);
}

bool UnderAgentControl(const Volume* v) {
    return v->GetExclusiveAgent() != nullptr && v->GetTransactionMode() == VOLUME_MODE_OFF &&
           v->GetMigrationMode() == VOLUME_MODE_OFF;
}

bool InDriveOrMounted(const Volume* v) {
    return v->GetState() == VOLUME_STATE_MOUNTED || v->GetState() == VOLUME_STATE_IN_DRIVE;
}

std::string Join(const std::string& folder, const char* leaf) {
    if (!folder.empty() && folder.back() == '\\') return folder + leaf;
    return folder + "\\" + leaf;
}

// A copy or preparation command: the console prefix and the setting with
// its "%s" filled. A setting with any other '%' is refused (12580).
LONG ConsoleCommand(const char* setting, const std::string& text,
                    const std::vector<std::string>& args, std::string* command) {
    std::string filled;
    if (ExpandCommandTemplate(text, args, &filled) != ERROR_SUCCESS) {
        REPORT(HSM_ERROR_BAD_REGISTRY, ERR_ALL, "The %s setting \"%s\" is not a command template",
               setting, text.c_str());
        return HSM_ERROR_BAD_REGISTRY;
    }
    *command = CONSOLE_PREFIX + filled;
    return 0;
}

// Every command run is traced with its exact text.
LONG RunCommand(const std::string& command, const std::string& title, DWORD* exitCode) {
    REPORT(0, ERR_TRACE, "Command: %s", command.c_str());
    return RunCommandInConsole(command.c_str(), title.c_str(), exitCode);
}

// Runs a command in its console; the start failure, else the exit code,
// each reported with the message.
LONG RunReported(const std::string& command, const std::string& message) {
    DWORD exitCode = 0;
    LONG status = RunCommand(command, message, &exitCode);
    if (status == 0) status = static_cast<LONG>(exitCode);
    if (status != 0) REPORT(status, ERR_ALL, "%s", message.c_str());
    return status;
}

// The console backup's form: the message and the command on standard
// output, then the start failure or the exit code said there too.
// Each failure text takes the status as its one "%X".
struct ConsoleFailureTexts {
    const char* start;
    const char* exit;
};
constexpr ConsoleFailureTexts ERASE_TEXTS = {"Error 0x%X launching DOS (erase) shell.\n",
                                             "Error 0x%X from format command.\n"};
constexpr ConsoleFailureTexts XCOPY_TEXTS = {"Error 0x%X launching DOS (xcopy) shell.\n",
                                             "Error 0x%X from xcopy command.\n"};

LONG RunPrinted(const std::string& command, const char* message, const ConsoleFailureTexts& texts) {
    std::printf("%s\n%s\n", message, command.c_str());
    std::fflush(stdout);
    DWORD exitCode = 0;
    if (LONG status = RunCommand(command, message, &exitCode)) {
        std::printf(texts.start, static_cast<unsigned>(status));
        return status;
    }
    if (exitCode != 0) {
        std::printf(texts.exit, static_cast<unsigned>(exitCode));
        return static_cast<LONG>(exitCode);
    }
    return 0;
}

// Empties a folder of a folder drive and removes it; a missing one is done.
DWORD RemoveTree(const std::string& folder) {
    const DWORD attributes = GetFileAttributesA(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD e = GetLastError();
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? ERROR_SUCCESS : e;
    }
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(Join(folder, "*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND)
        return GetLastError();
    DWORD error = ERROR_SUCCESS;
    for (BOOL more = find != INVALID_HANDLE_VALUE; more && error == ERROR_SUCCESS;
         more = FindNextFileA(find, &data)) {
        if (std::strcmp(data.cFileName, ".") == 0 || std::strcmp(data.cFileName, "..") == 0)
            continue;
        const std::string path = Join(folder, data.cFileName);
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            error = RemoveTree(path);
        else if (!DeleteFileA(path.c_str()))
            error = GetLastError();
    }
    if (find != INVALID_HANDLE_VALUE) FindClose(find);
    if (error == ERROR_SUCCESS && !RemoveDirectoryA(folder.c_str())) error = GetLastError();
    return error;
}

// F: the drive's name and the volume's folder with no volume name in it.
std::string VolumeFolder(Volume* volume) {
    Device* drive = volume->GetDevice();
    std::string path = drive ? drive->GetName() : "";
    AppendVolumeFolder(&path, drive, volume->GetVolumeSet(), "");
    return path;
}

}  // namespace

LONG MediaNT::BackupToTape(const char* tapeLabel, BOOL append) {
    if (!UnderAgentControl(this)) Assert("volume is not controled by agent", __LINE__);
    if (Settings::HSM::TapeBackup.GetText().empty()) return HSM_ERROR_BAD_REGISTRY;
    const std::string modified = GetDocsPath(TRUE);
    const std::string documents = GetDocsPath(FALSE);
    // The record travels inside DOCS, where a restore finds it again.
    const std::string record = Join(VolumeFolder(this), VOLCFG_FILE_NAME);
    const std::string saved = Join(documents, VOLCFG_FILE_NAME);
    if (!CopyFileA(record.c_str(), saved.c_str(), FALSE)) return static_cast<LONG>(GetLastError());
    struct Saved {
        const std::string& path;
        ~Saved() { DeleteFileA(path.c_str()); }
    } removeOnEveryWayOut{saved};

    const std::string templ =
        append ? Settings::HSM::TapeBackupAppend.GetText() : Settings::HSM::TapeBackup.GetText();
    std::string command;
    const DWORD expanded = FormatCommandMessage(
        templ, {{modified, documents}, {tapeLabel ? tapeLabel : ""}}, TAPE_COMMAND_CHARS, &command);
    if (expanded == ERROR_INVALID_PARAMETER) {
        REPORT(HSM_ERROR_BAD_REGISTRY, ERR_ALL,
               "The tape backup setting \"%s\" is not a command template", templ.c_str());
        return HSM_ERROR_BAD_REGISTRY;
    }
    if (expanded != ERROR_SUCCESS) return static_cast<LONG>(expanded);
    REPORT(0, ERR_ALL, "%s", command.c_str());
    return RunReported(command, templ);
}

LONG MediaNT::CopyVolume(Volume* target, const char* folder) {
    if (!UnderAgentControl(this)) Assert("volume is not controled by agent", __LINE__);
    const std::string setting = Settings::HSM::BackupCommand.GetText();
    if (setting.empty()) return HSM_ERROR_BAD_REGISTRY;
    if (target->GetFormat() != VOLUME_FORMAT_NT) Assert("not an NT formatted volume", __LINE__);
    if (!target->GetDevice() || !InDriveOrMounted(target)) Assert("backup mismount", __LINE__);
    if (!InDriveOrMounted(this)) Assert("source volume mismount", __LINE__);
    std::string from = VolumeFolder(this);
    std::string to = static_cast<MediaNT*>(target)->GetRootPath();
    if (folder) {
        from += folder;
        to += folder;
    }
    std::string command;
    if (LONG status = ConsoleCommand("BackupCommand", setting, {from, to}, &command)) return status;
    char message[1024];
    std::snprintf(message, sizeof message, "Copy volume %s [%s] to volume %s [%s]", name_,
                  from.c_str(), target->GetName(), to.c_str());
    REPORT(0, ERR_ALL, "%s", message);
    return RunReported(command, message);
}

LONG MediaNT::BackupToDrive(Volume* targetVolume) {
    if (targetVolume->GetFormat() != VOLUME_FORMAT_NT)
        Assert("not an NT formatted volume", __LINE__);
    if (!targetVolume->GetDevice() || targetVolume->GetState() != VOLUME_STATE_IN_DRIVE)
        Assert("backup mismount", __LINE__);
    MediaNT* target = static_cast<MediaNT*>(targetVolume);
    const std::string drive = target->GetDevice()->GetName();

    // A medium with anything on it must hold an older backup of this volume.
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((drive + "\\*.*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        if (!FindClose(search))
            HssFatal(static_cast<LONG>(GetLastError()), "NT Error", MODULE, __LINE__);
        BOOL invalid = TRUE;
        LONG status = target->ReadConfig(FALSE, &invalid, TRUE);
        if (status != 0)
            std::printf("Error 0x%X reading backup volcfg file.\n", static_cast<unsigned>(status));
        VolumeConfig record;
        const bool haveRecord = status == 0 && !invalid && target->GetConfig(&record);
        target->FlushConfig(TRUE, nullptr);
        const bool sameVolume =
            haveRecord && _stricmp(record.volumeName, name_) == 0 &&
            _stricmp(record.volsetName, GetVolsetName()) == 0 &&
            target->GetSerialNumber() != GetSerialNumber() &&
            CompareFileTimes(*GetTimeLastModified(), QuadToFileTime(record.stamp)) >= 0;
        if (!sameVolume) {
            std::printf("Drive %s does not contain a valid backup copy of %s.\n", drive.c_str(),
                        name_);
            return HSM_ERROR_GENERAL;
        }
    }
    const std::string serial = GetSerialText();
    const std::string targetSerial = target->GetSerialText();

    const std::string prepare = DriveBackupPrepare.GetText();
    if (!prepare.empty()) {
        std::string command;
        if (LONG status = ConsoleCommand("BackupPrepare", prepare, {drive}, &command))
            return status;
        char message[256];
        std::snprintf(message, sizeof message, "Erasing backup volume in drive %s (%s)",
                      drive.c_str(), targetSerial.c_str());
        REPORT(0, ERR_TRACE_LOG, "%s", message);
        if (LONG status = RunPrinted(command, message, ERASE_TEXTS)) return status;
    }

    const Device* source = GetDevice();
    std::string command;
    if (LONG status = ConsoleCommand("BackupCommand", DriveBackupCommand.GetText(),
                                     {source ? source->GetName() : "", drive}, &command))
        return status;
    char message[256];
    std::snprintf(message, sizeof message, "Backing up volume %s (%s) to drive %s (%s)", name_,
                  serial.c_str(), drive.c_str(), targetSerial.c_str());
    REPORT(0, ERR_ALL, "%s", message);
    if (LONG status = RunPrinted(command, message, XCOPY_TEXTS)) return status;

    BOOL invalid = TRUE;
    if (LONG status = target->ReadConfig(FALSE, &invalid, FALSE)) {
        std::printf("Error 0x%X re-reading backup volcfg file.\n", static_cast<unsigned>(status));
        return status;
    }
    // The copy is of this volume, but the record names the medium it is on:
    // two media never claim one serial number.
    DWORD targetMedium = 0;
    if (!GetVolumeInformationA((drive + "\\").c_str(), nullptr, 0, &targetMedium, nullptr, nullptr,
                               nullptr, 0)) {
        const DWORD error = GetLastError();
        target->FlushConfig(TRUE, nullptr);
        std::printf("Unable to get backup volume serial number.\n");
        return static_cast<LONG>(error);
    }
    target->SetSerialNumber(targetMedium);
    {
        CriticalSectionGuard hold(target->LockSection());
        target->record_->flags |= VOLCFG_FLAG_BACKUP;
        target->record_->serialNumber = targetMedium;
        target->MirrorRecord();
    }
    target->MarkChanged();
    // Stamped with the time of the state it holds, not the time of the
    // copy: the next backup onto this medium is then accepted whenever the
    // live volume has not gone back in time, unchanged or not.
    const FILETIME copied = *GetTimeLastModified();
    target->FlushConfig(FALSE, &copied);

    char label[LABEL_CHARS] = {};
    const std::string liveRoot = std::string(source ? source->GetName() : "") + "\\";
    if (!GetVolumeInformationA(liveRoot.c_str(), label, sizeof label, nullptr, nullptr, nullptr,
                               nullptr, 0)) {
        const DWORD error = GetLastError();
        std::printf("Unable to get live volume label.\n");
        return static_cast<LONG>(error);
    }
    if (!SetVolumeLabelA((drive + "\\").c_str(), label)) {
        const DWORD error = GetLastError();
        std::printf("Unable to set backup volume label.\n");
        return static_cast<LONG>(error);
    }
    return 0;
}

LONG MediaNT::EraseVolume(DWORD writeRow) {
    Device* drive = GetDevice();
    if (!drive) Assert("the volume is not mounted", __LINE__);
    if (!InDriveOrMounted(this)) Assert("volume mismount", __LINE__);
    if (!UnderAgentControl(this)) Assert("volume is not controled by agent", __LINE__);
    const std::string folder = VolumeFolder(this);
    {
        CriticalSectionGuard hold(LockSection());
        if (!*rootFolder_)
            SetVolumeConfigText(rootFolder_, sizeof rootFolder_,
                                folder.c_str() + std::strlen(drive->GetName()));
    }
    const std::string record = Join(folder, VOLCFG_FILE_NAME);

    // An earlier copy on the medium: its record must be sound.
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(record.c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        if (!FindClose(search)) {
            const LONG error = static_cast<LONG>(GetLastError());
            REPORT(error, ERR_ALL, "close backup volcfg file");
            return error;
        }
        BOOL invalid = TRUE;
        if (LONG status = ReadConfig(FALSE, &invalid, FALSE)) {
            REPORT(status, ERR_ALL, "reading dup volcfg file");
            return status;
        }
        const FILETIME tlm = *GetTimeLastModified();
        FlushConfig(TRUE, &tlm);
        if (invalid) return HSM_ERROR_BACKUP_INVALID;
    }

    const std::string prepare = Settings::HSM::BackupPrepare.GetText();
    if (!prepare.empty()) {
        std::string command;
        if (LONG status = ConsoleCommand("BackupPrepare", prepare, {drive->GetName()}, &command))
            return status;
        char message[256];
        std::snprintf(message, sizeof message, "Erasing volume %s in drive %s", name_,
                      drive->GetName());
        REPORT(0, ERR_ALL, "%s", message);
        LONG status = 0;
        const std::string root = std::string(drive->GetName()) + "\\";
        if (GetDriveTypeA(root.c_str()) == DRIVE_FIXED &&
            CommandProgramName(command) == FORMAT_PROGRAM) {
            // A folder drive has no medium of its own to format: the volume's
            // trees and record go instead, durably.
            status = EraseFolderVolume();
            if (status != 0) REPORT(status, ERR_ALL, "%s", message);
        } else {
            const DWORD runs = std::max<DWORD>(Settings::HSM::TryBackupPrepare.GetNumber(), 1);
            for (DWORD run = 0; run < runs; ++run) {
                status = RunReported(command, message);
                if (status == 0) break;
            }
        }
        if (status != 0) return status;
        // Asked of the drive, as every later mount checks it: the copy's
        // record must carry the number the drive answers for its medium.
        DWORD serial = 0;
        if (LONG error = drive->VerifyVolume(this, &serial, nullptr, nullptr)) {
            REPORT(error, ERR_ALL, "get backup volume %s information", name_);
            return error;
        }
        SetSerialNumber(serial);
        if (*GetLabel() && !SetVolumeLabelA(root.c_str(), GetLabel()))
            REPORT(static_cast<LONG>(GetLastError()), ERR_ALL, "Setting label on volume %s", name_);
    }
    // A medium formatted anew has no volume folder ("\BVServer") for the
    // fresh record to go into.
    const int made = SHCreateDirectoryExA(nullptr, GetRootPath().c_str(), nullptr);
    if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS) {
        REPORT(made, ERR_ALL, "Creating the folder of volume %s", name_);
        return made;
    }
    return UpdateCopiedConfig(nullptr, writeRow);
}

LONG MediaNT::EraseFolderVolume() {
    const std::string root = GetRootPath();
    if (GetFileAttributesA(root.c_str()) == INVALID_FILE_ATTRIBUTES) {
        const DWORD e = GetLastError();
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? 0 : static_cast<LONG>(e);
    }
    for (const char* tree : {DOCS_FOLDER, MODDOCS_FOLDER})
        if (DWORD e = RemoveTree(Join(root, tree))) return static_cast<LONG>(e);
    const std::string record = Join(root, VOLCFG_FILE_NAME);
    if (!DeleteFileA(record.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
        return static_cast<LONG>(GetLastError());
    // The removals are durable before a fresh record can take their place.
    return FlushFolder(root.c_str()) ? 0 : static_cast<LONG>(GetLastError());
}

LONG MediaNT::UpdateCopiedConfig(Volume* sourceVolume, BOOL writeRow) {
    CriticalSectionGuard hold(LockSection());
    MediaNT* source = static_cast<MediaNT*>(sourceVolume);
    const std::string recordFile = std::string("\\") + VOLCFG_FILE_NAME;
    if (source)
        if (LONG status = source->CopyVolume(this, recordFile.c_str())) return status;
    // The copied record names the source: its names stand in for this
    // volume's while it is read, and are put back on every way out.
    char ownName[VOLUME_NAME_BYTES];
    std::memcpy(ownName, name_, sizeof ownName);
    VolumeSet* ownSet = volumeSet_;
    struct Restore {
        MediaNT* self;
        const char* name;
        VolumeSet* set;
        bool done = false;
        void operator()() {
            if (done) return;
            std::memcpy(self->name_, name, sizeof self->name_);
            self->volumeSet_ = set;
            done = true;
        }
        ~Restore() { (*this)(); }
    } restore{this, ownName, ownSet};
    if (source) {
        std::memcpy(name_, source->name_, sizeof name_);
        volumeSet_ = source->volumeSet_;
    }
    BOOL invalid = TRUE;
    if (LONG status = ReadConfig(source ? FALSE : TRUE, &invalid, FALSE)) return status;
    if (source && invalid) {
        restore();
        const FILETIME tlm = *GetTimeLastModified();
        FlushConfig(TRUE, &tlm);
        return HSM_ERROR_VOLCFG_INVALID;
    }
    restore();
    if (!*rootFolder_) Assert("bad root dir", __LINE__);
    record_->serialNumber = serialNumber_;
    SetVolumeConfigText(record_->rootFolder, sizeof record_->rootFolder, rootFolder_);
    SetVolumeConfigText(record_->volumeName, sizeof record_->volumeName, name_);
    SetVolumeConfigText(record_->volsetName, sizeof record_->volsetName, GetVolsetName());
    if (!source) {
        std::memcpy(record_->revision, VOLCFG_REVISION, sizeof record_->revision);
        record_->openIntents = 0;
        for (IntentSlot& slot : record_->slots) slot = IntentSlot{};
        record_->lastImageNumber = VOLCFG_NO_IMAGE;
    } else {
        StoreTimeLastModified(*source->GetTimeLastModified());
    }
    GetLedger()->Reconcile(record_->space, TRUE);
    lastImageNumber_ = record_->lastImageNumber;
    MirrorRecord();
    MarkChanged();
    const FILETIME tlm = *GetTimeLastModified();
    FlushConfig(TRUE, &tlm);
    if (writeRow) return WriteRow(TRUE, FALSE);
    ForgetRowChanges();
    return 0;
}

LONG MediaNT::RestoreConfigFromDocs(const char* folder) {
    CriticalSectionGuard hold(LockSection());
    const std::string root = folder ? std::string(folder) : VolumeFolder(this);
    const std::string saved = Join(Join(root, DOCS_FOLDER), VOLCFG_FILE_NAME);
    const std::string record = Join(root, VOLCFG_FILE_NAME);
    if (!CopyFileA(saved.c_str(), record.c_str(), FALSE)) return static_cast<LONG>(GetLastError());
    return 0;
}
