// `Migrant`: the object of one stored document in the object cache, an
// `Occupant` with up to six copies (`Immigrant`) on volumes of storage levels
// 0 to 2. It runs the document's transactions (begin, commit and abort by
// intent), gives access to the streams of a level, chooses the copy a read or
// write uses, counts copies by distance, schedules the outward clean or the
// stale copies' deletion after a write, and loads its copies from their rows.
// Thread-safe: every operation takes the document lock (re-entrant); a
// transaction holds the readers/writer lock from Begin to Commit or Abort.
#pragma once

#include <atomic>

#include "hss/immigrant.h"
#include "hss/occupant.h"
#include "platform/nttypes.h"

constexpr DWORD MIGRANT_COPIES = 6;
// How far a copy is from being read (ChooseCopy).
enum CopyDistance : DWORD {
    DISTANCE_NONE = 0,
    DISTANCE_ONLINE = 1,    // a level-0 copy on a mounted volume
    DISTANCE_NEARLINE = 2,  // mounted at an outer level, or in a drive
    DISTANCE_IN_SLOT = 3,
    DISTANCE_OFFLINE = 4,
};
// A client transaction waits this long for the document.
constexpr DWORD MIGRANT_CLIENT_WAIT_MS = 30000;

// Process-wide values the storage start-up sets: the start-up level reached
// (5: the migration threads run, and a loaded document restarts its
// passports) and the MinDBReads setting.
void SetStorageStartupLevel(DWORD level);
DWORD GetStorageStartupLevel();
void SetMinDBReads(bool on);
bool GetMinDBReads();

class Migrant : public Occupant {
  public:
    explicit Migrant(const Uuid& uniqueID);
    // Fatal while migrations are active or copies remain after their
    // destruction.
    ~Migrant() override;

    // Setting clears clean pending; clearing schedules the clean a level-0
    // write left pending.
    LONG SetWriting(DWORD flag) override;
    // Writes every copy's changed row (and finishes a commit a copy could
    // not): 0 or the first failure.
    LONG Flush() override;
    // Loads the sheet (a stored document's, also when a default sheet is
    // given) and the copies from their rows. 0 when the document has a
    // copy, 12555 when it has none, or a failure; with the shortcut, a new
    // document under MinDBReads gives 12555 without reading rows.
    virtual LONG Initialize(const CProp* defaultSheet, BOOL shortcut);

    // Transactions by intent (see occupant.h). copy: the copy to work on,
    // or null for the one the intent selects.
    LONG Begin(DWORD intent, FILETIME* token, Immigrant* copy, DWORD wait);
    LONG Commit(DWORD intent, FILETIME* token, Immigrant* copy);
    LONG Abort(DWORD intent, FILETIME* token, Immigrant* copy, BOOL close);

    // Streams of the copy at a level (12555 when there is none).
    LONG OpenStream(const char* name, DWORD mode, FILETIME* times, std::string* path, WORD level);
    LONG CloseStream(const char* name, DWORD mode, FILETIME* time, WORD level);
    LONG FindAll(BOOL modify, WORD* count, WORD level);
    LONG GetStreamName(WORD index, char* name, WORD level);

    // names: stream names ended by a null, or null for none.
    LONG CountCopies(DWORD* online, DWORD* nearline, DWORD* offline, const char* const* names);
    // The nearest usable copy: 0, 12595 (a stale copy, when allowed), or
    // 12555.
    LONG ChooseCopy(Immigrant** copy, DWORD* distance, BOOL skipLevel0, BOOL skipStale);
    Immigrant* GetImmigrantAtLevel(WORD level);
    Immigrant* GetOuterImmigrant(BOOL skipStale, Immigrant* leaveOut);
    Immigrant* FindImmigrant(DWORD shortName, Volume* volume, BOOL skipDeleting);
    // A groom transaction of the copy of this short name on the volume, found
    // once the transaction holds the document: 12555 when it is gone by
    // then, 12584 when its Delete is pending, 0 without a transaction when it
    // is groomed already. Requires: document lock not held.
    LONG GroomCopy(DWORD shortName, Volume* volume);
    // Fatal ("bad immigrant") for a copy that is not the document's.
    int IndexOfCopy(Immigrant* copy);
    LONG ScheduleClean(Immigrant* copy);
    LONG GetFaultResult();

    // The life of the copies.
    static LONG ReadImmigrantRows(const Uuid& uniqueID, DWORD* count, ImmigrantRow* rows);
    // volume null: the account's level-0 set chooses one for a new
    // document; shortName IMMIGRANT_NEW_SHORT_NAME takes a new number.
    // 12557 with the existing copy given back when the volume already holds
    // one of that short name.
    LONG CreateImmigrant(Immigrant** copy, Volume* volume, DWORD shortName);
    void RemoveImmigrant(Immigrant* copy);
    // Deletes the copy's row and removes the copy: the delete's status.
    LONG DeleteImmigrantRow(Immigrant* copy, Volume* volume);
    // A delete transaction of the copy's streams: 0, or the failure of a
    // delete that did not happen (the copy, its files and its row stay).
    // The migration that asked for it removes the copy when it completes.
    LONG DeleteCopy(Immigrant* copy);
    // Marks the document deleted and starts the deletion of every copy; its
    // rows go with the last copy. With tolerate a document marked already
    // is deleted again (0).
    LONG DocumentDelete(FILETIME* token, BOOL tolerate);
    // Rows at once for copies on a volume being deleted, else a delete
    // migration at 1280; with keepLevel0 the level-0 copies stay. 0.
    LONG DestroyAllImmigrants(BOOL keepLevel0);
    // The copies on the volume go (the whole document when they are all of
    // them): the status of the last.
    LONG DestroyImmigrantsOnVolume(Volume* volume);
    // Recalls the document to level 0. handle, when given, receives a
    // duplicate of the one recall event, signalled (GetFaultResult) when
    // the recall completes; a copy online completes it at once. 0, 12595,
    // 12555, 12556 (the nearest copy is an unreachable level-0 copy), the
    // migration's failure or a system error of the event.
    LONG Fault(HANDLE* handle, BOOL skipLevel0);
    // Moves the document to the account: 0 (also for its own account),
    // 12588 for no such account, 12556 without a current level-0 copy
    // (nothing is destroyed), or the transaction's failure.
    virtual LONG AccountChange(const char* name);
    // Replays a transaction a volume's intent log kept (the volume's
    // recovery, on the mounting thread, no lock held): the files moved or
    // deleted, the document row stored from the property file, the copy's
    // row written and the slot freed. 0, or the failure, which leaves the
    // slot and its files for the next mount.
    LONG ReapplyTransaction(DWORD intent, DWORD shortName, Volume* volume, const FILETIME& tla,
                            const FILETIME& tlm);
    // The gold copy's time (and the copy): 0, 12595 or 12555.
    LONG Reconcile(FILETIME* time, BOOL report, Immigrant** copy);
    // A recall the migrant waits for has completed.
    void FaultDone(Immigrant* copy, DWORD function, LONG result);

    // Passports count the migrations they run for the document's copies.
    // A count that falls below 0 is fatal.
    void IncMigrations();
    void DecMigrations();
    LONG GetActiveMigrations() const { return activeMigrations_.load(); }

    // For consistency checks and tests; each takes the document lock.
    DWORD GetCopyCount();
    Immigrant* GetCopy(DWORD index);
    bool IsCleanPending();

  protected:
    void ResetToNew() override;

  private:
    // Requires: document lock held (all below).
    // The copy a commit or abort works on: the one given, or the online one.
    LONG SelectForCommit(Immigrant* given, Immigrant** copy);
    DWORD DistanceOf(Immigrant* copy);
    bool HasStreamsOf(Immigrant* written, Immigrant* outer);
    // A copy this transaction made that never became a version of the
    // document leaves again.
    void DropUnborn(Immigrant* copy);
    // The passports of the document's copies, rebuilt from their rows and
    // started, each with a cache reference of its own.
    LONG RestartPassports();
    // A replay's copy that was not loaded before: its stored row, if any.
    LONG LoadStoredRow(Immigrant* copy);
    // The delete migration or, on a volume being deleted, the row at once.
    LONG DestroyCopy(Immigrant* copy);

    DWORD copyCount_ = 0;
    DWORD cleanPending_ = 0;
    bool copiesLoaded_ = false;  // the rows were read (Initialize)
    std::atomic<LONG> activeMigrations_{0};
    HANDLE faultEvent_ = nullptr;
    LONG faultResult_ = 0;
    Immigrant* copies_[MIGRANT_COPIES] = {};
};

// The object cache's factory of migrants (OCache::Acquire mode 2).
Occupant* MakeMigrant(const Uuid& uniqueID);

// The volumes' log replay (SetLogReplayFunction): the logged document taken
// from the object cache, its transaction reapplied and the document given
// back.
LONG ReplayLoggedIntent(Volume* volume, const LoggedIntent& logged) noexcept;
