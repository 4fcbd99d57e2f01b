// The console commands that work directly on volumes: -addspace makes a
// hard-disk volume or changes the space it may use, -volreport prints a
// volume's identity and space and can correct its space from the database,
// and -recover finishes the restore of a volume's folders. They run on the
// console's main thread with no other use of the volumes they touch; their
// lines go to standard output.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "hss/cabinet.h"
#include "hss/device.h"
#include "hss/mednt.h"
#include "hss/volrow.h"
#include "hss/volset.h"
#include "platform/clock.h"
#include "platform/crt.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/llist.h"
#include "tqqe/qeexcept.h"
#include "tqqe/qeschema.h"
#include "tqqe/qesearch.h"
#include "tqqe/qeupdate.h"

namespace {
constexpr const char* MODULE = "volconsole";
constexpr DWORD TRACE_VOLINFO = 0x400;
constexpr char TEMPORARY_VOLUME_NAME[] = "unknownVolname";
constexpr LONG ROW_LIMIT = 0x7FFFFFFF;
constexpr LONG NO_LIMIT = -1;

#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

[[noreturn]] void Assert(const char* text, unsigned line) {
    HssFatal(HSM_ERROR_ASSERT_FAILED, text, MODULE, line);
}

std::atomic<StorageStartFunction> storageStart{nullptr};

LONG StartStorage(DWORD level) {
    StorageStartFunction start = storageStart.load();
    if (!start) {
        REPORT(HSM_ERROR_GENERAL, ERR_ALL,
               "The storage manager cannot be started to level %u: its start-up is not installed",
               static_cast<unsigned>(level));
        return HSM_ERROR_GENERAL;
    }
    return start(level);
}

void TraceVolInfo(LONG status) {
    if (TraceOn(TRACE_VOLINFO)) HssTrace(status, "getvolinfo", MODULE, __LINE__);
}

// A name printed in the headings: '' for none.
const char* Shown(const char* name) {
    return *name ? name : "''";
}

// A path's drive ("E:") and folder ("\" or "\Restored", without a
// trailing backslash), or false when it is no "X:\..." path.
bool SplitPath(const char* path, std::string* drive, std::string* folder) {
    if (std::strlen(path) < 3 || path[1] != ':' || path[2] != '\\') return false;
    *drive = std::string(path, 2);
    *folder = path + 2;
    while (folder->size() > 1 && folder->back() == '\\') folder->pop_back();
    return true;
}

// The drive and volume of a command that reads a medium by its path: not in
// the global lists, and gone when the command ends.
struct Temporary {
    std::unique_ptr<Device> drive;
    MediaNT* volume = nullptr;
    char label[DEVICE_LABEL_SIZE] = {};
    ~Temporary() {
        if (volume) {
            if (drive && drive->GetVolume() == volume) drive->SetVolume(nullptr);
            DiscardVolume(volume);
        }
    }
};

// The drive of the path (kind 2, no compartment, the path's folder as its
// own) and a volume "unknownVolname" of the first volume set, with the
// medium's serial number and cluster size; 0 or the failure.
LONG MakeTemporary(const std::string& driveName, const std::string& folder, Temporary* t) {
    std::string configuration = folder;
    configuration += '\0';
    configuration += DEVICE_NONE_TEXT;
    configuration += '\0';
    t->drive.reset(new (std::nothrow)
                       Device(DEVICE_OPTICAL, nullptr, driveName.c_str(), configuration.c_str()));
    if (!t->drive) return HSM_ERROR_NO_MEMORY;
    uquad total, free;
    DWORD cluster = 0, serial = 0;
    if (LONG status = t->drive->GetFreeSpace(t->label, &total, &free, &cluster, &serial, nullptr)) {
        TraceVolInfo(status);
        return status;
    }
    llist& sets = VolumeSetList();
    VolumeSet* first = nullptr;
    {
        CriticalSectionGuard hold(sets.LockSection());
        if (llistNode* node = sets.First())
            first = static_cast<VolumeSet*>(node->GetElement(&sets));
    }
    if (!first) {
        REPORT(HSM_ERROR_VOLSET_NOT_FOUND, ERR_ALL, "No volume set is configured");
        return HSM_ERROR_VOLSET_NOT_FOUND;
    }
    t->volume = new (std::nothrow)
        MediaNT(TEMPORARY_VOLUME_NAME, first, SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, FALSE);
    if (!t->volume) return HSM_ERROR_NO_MEMORY;
    t->volume->SetSerialNumber(serial);
    t->volume->SetClusterSize(cluster);
    return 0;
}

// The identity lines that the report and the recovery share, after their
// heading.
void PrintIdentity(MediaNT* v, const char* label, const FILETIME& tlm) {
    if (v->IsBackupCopy()) std::printf("\n **** Volume is a backup volume ****\n\n");
    std::printf("Member of volset %s\n", v->GetVolsetName());
    Device* drive = v->GetDevice();
    std::printf("Mounted on device %s\n", drive ? drive->GetName() : "");
    std::printf("Volume Serial Number %s\n", v->GetSerialText().c_str());
    std::printf("Volume label %s\n", label);
    // The stored time split into its fields as it is: no time-zone change.
    SYSTEMTIME st{};
    if (!FileTimeToSystemTime(&tlm, &st)) st = SYSTEMTIME{};
    std::printf("Time Last Modified - %d:%02d:%02d on %d/%d/%d\n", st.wHour, st.wMinute, st.wSecond,
                st.wMonth, st.wDay, st.wYear);
}

int Mega(const uquad& bytes) {
    return static_cast<int>(bytes.ToMega());
}

// A limit in megabytes, or the fallback for -1; false for any other
// negative count.
bool Limit(LONG megabytes, const uquad& fallback, uquad* out) {
    if (megabytes == NO_LIMIT) {
        *out = fallback;
        return true;
    }
    if (megabytes < 0) return false;
    *out = uquad::FromMegabytes(static_cast<DWORD>(megabytes));
    return true;
}

// The recovered volume's VOLUME row names the cabinet slot of the registered
// volume of its name: the recovery's own volume is in no cabinet, and a row
// without the place would leave the cartridge unplaced at the next start.
// 0 when there is no such place, or the update's status.
LONG WriteRecoveredPlace(MediaNT* v) {
    Volume* known = FindVolume(v->GetName(), v->GetVolsetName());
    if (!known || known == v) return 0;
    Device* device = known->GetCabinetDevice();
    Cabinet* cabinet = device ? device->GetCabinet() : nullptr;
    char location[CABINET_LOCATION_SIZE] = {};
    if (!cabinet || cabinet->GetLocationText(known, location) != 0) return 0;
    const std::string name = cabinet->GetName();
    if ((name + location).find_first_of("\t\r\n") != std::string::npos) return HSM_ERROR_BAD_INPUT;
    std::string criteria;
    if (LONG status = VolumeRowCriteria(v->GetName(), v->GetVolsetName(), &criteria)) return status;
    const std::string values =
        "volCabinetName\tvolCabinetLocation\r\n" + name + "\t" + location + "\r\n";
    return static_cast<LONG>(qeUpdate(criteria.c_str(), values.c_str()));
}

}  // namespace

void SetStorageStartFunction(StorageStartFunction start) {
    storageStart.store(start);
}

LONG MediaNT::AddSpace(const char* driveName, const char* volumeName, const char* volsetName,
                       LONG maxAllowMB, LONG maxCreateMB) {
    Device* drive = static_cast<Device*>(DeviceList().Find(driveName));
    if (!drive) return HSM_ERROR_DEVICE_NOT_FOUND;
    VolumeSet* set = FindVolumeSet(volsetName);
    if (!set) return HSM_ERROR_VOLSET_NOT_FOUND;
    Volume* found = FindVolume(volumeName, volsetName);
    if (found) {
        if (found->GetFormat() != VOLUME_FORMAT_NT) Assert("not an NT format volume", __LINE__);
        if (drive->GetVolume() != found || found->GetDevice() != drive ||
            found->GetState() != VOLUME_STATE_MOUNTED)
            return HSM_ERROR_WRONG_VOLUME;
    } else {
        // The name becomes a row cell, a record field and a folder name; and
        // the drive must be free for the new volume to go in.
        if (!IsPlainVolumeName(volumeName)) return HSM_ERROR_BAD_INPUT;
        if (drive->GetVolume()) return HSM_ERROR_WRONG_VOLUME;
    }

    char label[DEVICE_LABEL_SIZE] = {};
    uquad total, free;
    DWORD cluster = 0, serial = 0;
    if (drive->GetFreeSpace(label, &total, &free, &cluster, &serial, nullptr) != 0) {
        TraceVolInfo(HSM_ERROR_IO_FAILURE);
        return HSM_ERROR_IO_FAILURE;
    }
    uquad allowed, createLimit;
    if (!Limit(maxAllowMB, total, &allowed) || !Limit(maxCreateMB, total, &createLimit))
        return HSM_ERROR_BAD_INPUT;
    if (allowed > total || createLimit > allowed) return TQ_ERROR_SERVER_DISK_FULL;

    if (!found) {
        SpaceRecord space{};
        space.deleted = free < allowed ? free : allowed;
        space.maxCreates = createLimit;
        space.maxAllowed = allowed;
        MediaNT* volume =
            new (std::nothrow) MediaNT(volumeName, set, space, VOLCFG_NO_IMAGE, FILETIME{}, TRUE);
        if (!volume) HssFatal(HSM_ERROR_NO_MEMORY, "volume", MODULE, __LINE__);
        if (LONG status = set->AddVolume(volume, FALSE)) {
            ForgetNewVolume(volume, nullptr, FALSE);
            return status;
        }
        volume->SetSerialNumber(serial);
        volume->SetClusterSize(cluster);
        drive->SetVolume(volume);
        volume->SetCabinetDevice(drive->GetCabinetDevice());
        if (LONG status = volume->WriteRow(TRUE, TRUE)) {
            REPORT(status, ERR_ALL, "Volume %s could not be added to the VOLUME table", volumeName);
            ForgetNewVolume(volume, drive, FALSE);
            return status;
        }
        if (LONG status = volume->InitVolume(TRUE, serial)) {
            // Nothing of it is kept, so a retry makes it anew.
            REPORT(status, ERR_ALL, "Volume %s could not be prepared on drive %s", volumeName,
                   driveName);
            ForgetNewVolume(volume, drive, TRUE);
            return status;
        }
        REPORT(0, ERR_ALL, "Volume %s dynamically added to volset %s", volumeName, set->GetName());
        return 0;
    }

    MediaNT* volume = static_cast<MediaNT*>(found);
    if (volume->GetVolumeSet() != set || volume->GetClusterSize() != cluster ||
        volume->GetSerialNumber() != serial)
        return HSM_ERROR_INCONSISTENT_CONFIGURATION;
    Ledger* ledger = volume->GetLedger();
    SpaceRecord space;
    ledger->GetCounts(&space);
    space.deleted = free < allowed ? free : allowed;
    if (maxCreateMB != NO_LIMIT) space.maxCreates = createLimit;
    if (maxAllowMB != NO_LIMIT) space.maxAllowed = allowed;
    ledger->Reconcile(space, FALSE);
    ledger->CorrectFreeSpace();
    volume->MarkChanged();
    if (LONG status = volume->WriteRow(TRUE, FALSE)) return status;
    if (LONG status = volume->FlushConfig(FALSE, nullptr)) return status;
    REPORT(0, ERR_ALL, "Space updated for volume %s in volset %s", volume->GetName(),
           set->GetName());
    return 0;
}

LONG MediaNT::SumVolumeCopies(const char* name, const char* volset, uquad* ungroomed,
                              uquad* groomedClean, uquad* groomedDirty) {
    *ungroomed = *groomedClean = *groomedDirty = uquad();
    std::string criteria;
    if (LONG status = CopyRowCriteria(name, volset, &criteria)) return status;
    CSearchQuery search;
    DWORD status = qeCatch([&] {
        DWORD begun = search.SearchBegin(
            criteria.c_str(), "immigrantVname\timmigrantSize\timmigrantState\r\n", ROW_LIMIT);
        if (begun != 0) return begun;
        while (search.GetNextRow()) {
            char vname[VOLUME_NAME_BYTES + 1] = {};
            LONG size = 0;
            signed char state = 0;
            search.GetColumnValue(qeFindProperty("immigrantVname"), vname);
            search.GetColumnValue(qeFindProperty("immigrantSize"), &size);
            search.GetColumnValue(qeFindProperty("immigrantState"), &state);
            if (_stricmp(vname, name) != 0) Assert("bad vol name", __LINE__);
            const uquad bytes = uquad::FromQuad(static_cast<DWORD>(size));
            switch (state) {
                case 0:
                case 1:
                    *ungroomed += bytes;
                    break;
                case 2:
                    *groomedClean += bytes;
                    break;
                case 3:
                    *groomedDirty += bytes;
                    break;
                default:
                    HssFatal(HSM_ERROR_GENERAL, "Bad immigrant state", MODULE, __LINE__);
            }
        }
        return DWORD{0};
    });
    search.ReleaseConnections();
    return static_cast<LONG>(status);
}

LONG MediaNT::VolumeReport(const char* targetText, const char* volsetName, BOOL database,
                           BOOL update, BOOL print) {
    if (LONG status = StartStorage(STORAGE_LEVEL_VOLUMES)) return status;
    std::string target = targetText ? targetText : "";
    if (target.size() >= 2 && (target.front() == '\'' || target.front() == '"') &&
        target.back() == target.front())
        target = target.substr(1, target.size() - 2);
    const char* name = target.c_str();

    Temporary temporary;
    MediaNT* v = nullptr;
    FILETIME tlm{};
    Device* release = nullptr;  // the jukebox whose drive this command took
    Volume* registered = volsetName && *volsetName ? FindVolume(name, volsetName)
                                                   : static_cast<Volume*>(VolumeList().Find(name));
    Device* drive = registered ? nullptr : static_cast<Device*>(DeviceList().Find(name));
    std::string driveName, folder;
    if (registered) {
        if (registered->GetFormat() != VOLUME_FORMAT_NT)
            Assert("not an NT formatted volume", __LINE__);
        if (LONG status = StartStorage(STORAGE_LEVEL_DRIVES)) return status;
        v = static_cast<MediaNT*>(registered);
        Device* cabinet = v->GetCabinetDevice();
        if (cabinet && v->GetState() != VOLUME_STATE_MOUNTED) {
            if (LONG status = cabinet->Mount(v)) {
                std::printf("Volume %s could not be mounted.\n", name);
                return status;
            }
            // A single drive holds its one volume; only a jukebox lends one.
            if (cabinet->GetType() == DEVICE_JUKEBOX) release = cabinet;
        }
        if (v->GetState() != VOLUME_STATE_MOUNTED) {
            std::printf("Volume %s is not available.\n", name);
            return HSM_ERROR_VOLUME_NOT_FOUND;
        }
        tlm = *v->GetTimeLastModified();
    } else if (drive) {
        Volume* in = nullptr;
        if (LONG status = drive->getvolinfo(&in, nullptr, nullptr)) {
            std::printf("Drive %s contains an unrecognizable volume.\n", name);
            return status;
        }
        if (in->GetFormat() != VOLUME_FORMAT_NT) Assert("not an NT formatted volume", __LINE__);
        v = static_cast<MediaNT*>(in);
        if (v->GetDevice() != drive || v->GetState() != VOLUME_STATE_MOUNTED) {
            if (drive->GetVolume() != v) drive->SetVolume(v);
            if (LONG status = v->InitializeInDrive(FALSE)) {
                std::printf("Volume in drive %s could not be mounted.\n", name);
                return status;
            }
        }
        tlm = *v->GetTimeLastModified();
    } else if (SplitPath(name, &driveName, &folder)) {
        if (LONG status = MakeTemporary(driveName, folder, &temporary)) return status;
        v = temporary.volume;
        // In the drive first: the drive's folder is the path's, where the
        // record is read.
        temporary.drive->SetVolume(v);
        // Read as a restored medium is read: a record that names another
        // volume or is a backup is taken, one that fails its checks is not.
        BOOL invalid = TRUE;
        LONG status = v->ReadConfig(FALSE, &invalid, FALSE, TRUE);
        if (status == 0 && invalid) status = HSM_ERROR_VOLCFG_INVALID;
        if (status != 0) {
            std::printf("%s is not a valid Tessard Server volume.\n", name);
            return status;
        }
        {
            const bool keepBackupFlag = !InRecoverMode();
            RecoverModeScope recovering;
            if (LONG s = v->ReconcileConfig(v->GetSerialNumber(), keepBackupFlag ? TRUE : FALSE);
                s != 0 && s != HSM_ERROR_VOLCFG_INVALID) {
                std::printf("%s is not a valid Tessard Server volume.\n", name);
                return s;
            }
        }
        // The record's time last modified when no registered volume has one.
        Volume* known = FindVolume(v->GetName(), v->GetVolsetName());
        tlm = known ? *known->GetTimeLastModified() : FileTimeFromUInt64(v->record_->stamp);
    } else {
        std::printf("%s is not a valid Tessard Server volume or path", name);
        return HSM_ERROR_VOLUME_NOT_FOUND;
    }

    Ledger* ledger = v->GetLedger();
    SpaceRecord counts;
    ledger->GetCounts(&counts);
    if (print) {
        std::printf("\nVolume Information for volume %s\n", Shown(v->GetName()));
        PrintIdentity(v, temporary.volume ? temporary.label : "", tlm);
        std::printf("Number of Documents - %d\n", static_cast<int>(v->GetDocumentCount()));
        std::printf("Highest Document Number - %d\n", static_cast<int>(v->GetImageNumber()));
        std::printf("\nVolume Space Usage from configuration file\n");
        std::printf("Ungroomed                    -%11d MB\n", Mega(counts.ungroomedBoth));
        std::printf("Groomed, no identical copy   -%11d MB\n", Mega(counts.groomedDirty));
        std::printf("Groomed, with identical copy -%11d MB\n", Mega(counts.groomedClean));
        std::printf("Deleted (free)               -%11d MB\n", Mega(counts.deleted));
        std::printf("Maximum allowed to create    -%11d MB\n", Mega(counts.maxCreates));
        std::printf("Maximum allowed to use       -%11d MB\n", Mega(counts.maxAllowed));
    }

    LONG result = 0;
    if (database || update) {
        if (print)
            std::printf("\nComputing space usage from the SQL Database for volume %s",
                        v->GetName());
        SpaceRecord summed = counts;
        result = SumVolumeCopies(v->GetName(), v->GetVolsetName(), &summed.ungroomedBoth,
                                 &summed.groomedClean, &summed.groomedDirty);
        if (result != 0) {
            REPORT(result, ERR_ALL, "Summing volume immigrants");
        } else {
            if (print) {
                std::printf("\nVolume Space Usage from SQL database\n");
                std::printf("Ungroomed                    -%11d MB\n", Mega(summed.ungroomedBoth));
                std::printf("Groomed no identical copy    -%11d MB\n", Mega(summed.groomedDirty));
                std::printf("Groomed, with identical copy -%11d MB\n", Mega(summed.groomedClean));
            }
            if (update) {
                REPORT(0, ERR_ALL, "Updating allocated space on volume %s", v->GetName());
                ledger->Reconcile(summed, FALSE);
                ledger->CorrectFreeSpace();
                v->MarkChanged();
                if (print) std::printf("\nUpdating allocated space on volume %s\n", v->GetName());
                result = v->FlushConfig(FALSE, nullptr);
                if (result == 0) result = v->WriteRow(TRUE, FALSE);
                if (result == 0 && print)
                    std::printf("\nAllocated space on volume %s updated.\n", v->GetName());
            }
        }
    }
    if (release && release->ReserveVolumeDrive(v, TRUE) != 0)
        HssFatal(HSM_ERROR_JUKEBOX_IN_ERROR, "dismounting", MODULE, __LINE__);
    return result;
}

LONG MediaNT::RecoverVolume(const char* path, BOOL fromTape) {
    if (LONG status = StartStorage(STORAGE_LEVEL_VOLUMES)) return status;
    std::string driveName, folder;
    if (!SplitPath(path, &driveName, &folder)) {
        std::printf("%s is not a valid directory path", path);
        return HSM_ERROR_DEVICE_NOT_FOUND;
    }
    Temporary temporary;
    if (LONG status = MakeTemporary(driveName, folder, &temporary)) return status;
    MediaNT* v = temporary.volume;
    RecoverModeScope recovering;
    // In the drive first: the drive's folder is the path's, where the
    // record is read.
    temporary.drive->SetVolume(v);

    if (fromTape)
        if (LONG status = v->RestoreConfigFromDocs(path))
            std::printf("Warning - error 0x%X copying the volume's configuration file",
                        static_cast<unsigned>(status));
    // In recovery mode only a record that fails its checks is refused: its
    // counts would go into the volume's row.
    BOOL invalid = TRUE;
    LONG status = v->ReadConfig(FALSE, &invalid, FALSE, TRUE);
    if (status == 0 && invalid) status = HSM_ERROR_VOLCFG_INVALID;
    if (status != 0) {
        std::printf("%s is not the path to a valid Tessard Server volume.\n", path);
        return status;
    }
    if (!fromTape) {
        CriticalSectionGuard hold(v->LockSection());
        VolumeSet* set = FindVolumeSet(v->record_->volsetName);
        if (!set) return HSM_ERROR_VOLSET_NOT_FOUND;
        // A backup cartridge returns to the live set it backs up.
        if (set->IsBackup())
            SetVolumeConfigText(v->record_->volsetName, sizeof v->record_->volsetName,
                                set->GetBackupOf().c_str());
    }
    status = v->ReconcileConfig(v->GetSerialNumber(), TRUE);
    if (status != 0 && status != HSM_ERROR_VOLCFG_INVALID) {
        std::printf("Configuration file in %s could not be recovered.\n", path);
        return status;
    }
    v->SetAssimState(VOLUME_ASSIM_CHECK);
    if ((status = v->FlushConfig(TRUE, nullptr)) != 0) return status;
    if ((status = v->WriteRow(FALSE, FALSE)) != 0) return status;
    if ((status = WriteRecoveredPlace(v)) != 0) return status;

    std::printf("\nVolume %s recovered.\n", Shown(v->GetName()));
    PrintIdentity(v, temporary.label, *v->GetTimeLastModified());
    return 0;
}
