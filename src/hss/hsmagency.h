// The HSM agency (`HsmAgency`): the base of the drive agents, the
// administrative tasks that load, unload, format, delete and back up
// cartridges and volumes. Each is a crowd agent that the bureau creates by
// type code; the agency adds the synchronous crowd through which the agent
// asks a Migrator for a drive and waits until it has one (with the wanted
// volume mounted), taking volumes for exclusive administration and giving
// them back, the request table parsed from the agent's request text and the
// choice of the run mode.
//
// Request text: a tab-separated property table, row 0 the names, data rows
// from 1. Progress: the agent's own property table, whose row 1 is the
// bureau's status row; drive agents write State (1 working, 2 done, 4
// failed, 5 waiting for a drive), Status, ProgNumer, ProgDenom and the names
// they worked on into it, per request row where they handle rows one by one.
//
// Locks: the agent's lock is taken by SetSpec, the volume operations,
// AcquireDrive and each agent's whole DoWork (re-entrant on its own thread);
// AcquireDrive waits for the drive, without a time limit, while holding it.
// The progress table has its own lock, so the bureau answers progress
// queries while an agent works or waits. Order: agent, then a volume's,
// then the crowd's and the Migrator's.
#pragma once

#include "agent/tqagent.h"
#include "platform/nttypes.h"

class Device;
class Migrator;
class SyncCrowd;
class Volume;

// Statuses the string table gives no text.
constexpr DWORD HSM_AGENT_BAD_REQUEST = 12324;     // missing or contradictory request
constexpr DWORD HSM_AGENT_VOLUME_KNOWN = 12357;    // known where new, or not offline
constexpr DWORD HSM_AGENT_BACKUP_DRIVE = 12360;    // backup path on the wrong drive
constexpr DWORD HSM_AGENT_DRIVE_IN_USE = 12361;    // backup path drive serves another
constexpr DWORD HSM_AGENT_SAME_SIDE_NAME = 12370;  // both sides named or labelled alike

// Progress State values.
constexpr LONG HSM_PROGRESS_WORKING = 1;
constexpr LONG HSM_PROGRESS_DONE = 2;
constexpr LONG HSM_PROGRESS_FAILED = 4;
constexpr LONG HSM_PROGRESS_WAITING = 5;

// Drive request priorities (lower is more urgent) and the Cast kind.
constexpr DWORD HSM_AGENT_PRIORITY = 280;
constexpr DWORD HSM_UNLOAD_PRIORITY = 384;
constexpr DWORD HSM_AGENCY_CAST = 2;

// The cancel codes of the volume's waiting passports.
constexpr LONG HSM_CANCEL_NONE = 0;
constexpr LONG HSM_CANCEL_DELETE = 2;
constexpr LONG HSM_CANCEL_UNLOAD = 3;

// Whether a name from a request may become a progress cell, a criteria
// value and a volume, set or jukebox name: 1 to 32 characters, none of TAB,
// CR, LF, "\" or "/" and no other control character.
bool IsRequestName(const char* name);

class HsmAgency : public CrowdAgent {
  public:
    // No crowd and no request table until the first SetSpec.
    HsmAgency(WORD type, DWORD canDo);
    // Fatal while the crowd still holds a drive.
    ~HsmAgency() override;

    // Under the agent's lock: 12306 while running; on the first call the
    // crowd and the request table are made (12289); a given text replaces
    // the request (the parse status); the names it gives must pass
    // IsRequestName (12546). Run mode: the caller's thread when Wait of row
    // 1 is non-zero, else a thread of its own.
    DWORD SetSpec(const char* request, DWORD& runMode) override;
    // Kind 2 hands back the agency; any other kind null and 12545.
    DWORD Cast(DWORD kind, void*& result) override;
    void* SelectWork() override { return nullptr; }
    DWORD ProcessWork(void*) override { return 0; }
    DWORD CancelWork(void*) override { return 0; }

    // Asks the Migrator for a drive for the crowd (its volume mounted in it
    // when the crowd names one) and waits for it, giving back a drive the
    // crowd still holds first. 0; 12545 without a Migrator or while a
    // request is pending; the wait's Win32 error.
    virtual DWORD AcquireDrive(Migrator* migrator, DWORD priority, BOOL writing);

    // Makes the agent the volume's exclusive administrator: its
    // transactions and migrations stopped (waiting for its open accesses),
    // with a cancel code its waiting passports cancelled. 0; 12545 without a
    // volume; 12596 (the holder in *previous) while another agent holds it.
    // Any crowd agent may use these two, under its own lock.
    static DWORD AcquireVolume(CrowdAgent& agent, Volume* volume, LONG cancelCode,
                               Agent** previous);
    // Sets both modes (1 enables) and resigns; 0 without a volume, else the
    // status of setting the modes.
    static DWORD ReleaseVolume(CrowdAgent& agent, Volume* volume, DWORD mode);
    DWORD AcquireVolume(Volume* volume, LONG cancelCode) {
        return AcquireVolume(*this, volume, cancelCode, nullptr);
    }
    DWORD ReleaseVolume(Volume* volume) { return ReleaseVolume(*this, volume, 1); }

    SyncCrowd* GetCrowd() const { return crowd_; }
    // The crowd's drive, or null.
    Device* GetDrive() const;
    // Gives back the drive the crowd holds; nothing when it holds none.
    void ReturnDrive();

    // The request's cells: text (null when absent or empty), number (0 when
    // absent), the count of data rows (0 without a request).
    const char* RequestText(const char* column, DWORD row) const;
    LONG RequestNumber(const char* column, DWORD row) const;
    DWORD RequestRows() const;
    bool HasRequest() const { return request_ != nullptr; }

    // Leaves the agent's lock, however often this thread holds it, for a
    // call that takes document locks (a volume's removal, a volume
    // initialised in a drive): they rank before the agent's lock. Taken
    // again at the end of the scope.
    class LockLeft {
      public:
        explicit LockLeft(HsmAgency* agent) : agent_(agent), held_(agent->LockCount()) {
            for (LONG i = 0; i < held_; ++i) agent_->Unlock();
        }
        ~LockLeft() {
            for (LONG i = 0; i < held_; ++i) agent_->Lock();
        }
        LockLeft(const LockLeft&) = delete;
        LockLeft& operator=(const LockLeft&) = delete;

      private:
        HsmAgency* agent_;
        LONG held_;
    };

  protected:
    // Creates the crowd for this agent and the volume (fatal when one
    // exists); 0 or 12289.
    DWORD CreateCrowd(Volume* volume);

    // Progress cells of a row (row 1 unless given).
    void Progress(const char* column, const char* text, DWORD row = 1) {
        SetProperty(column, text, row);
    }
    void Progress(const char* column, LONG number, DWORD row = 1) {
        SetNumberProperty(column, number, row);
    }
    // Copies the request's cell of that row, when given, into the same
    // progress row.
    void EchoRequest(const char* column, DWORD row = 1);
    // State and Status of a row together.
    void Finish(DWORD status, DWORD row = 1);

  private:
    SyncCrowd* crowd_ = nullptr;        // owned
    PropertyTable* request_ = nullptr;  // owned
};

// Registers the drive agents' builders with the bureau.
void hsmRegisterAgents();
