// The one table of lock kinds and their ranks, outermost first. Every ranked
// lock of the server names its kind where it is made, and the platform's
// critical sections check on each first enter that the thread holds nothing
// of the same or a higher rank (platform/sync.h; a violation aborts at once,
// naming both kinds). A thread takes locks down the table, never up it.
// Constant data: usable from any thread and before main.
//
// Adding a kind: insert its LockKind value and its row at the same place,
// where the new lock nests between the kinds around it, with a rank between
// its neighbours' (the gaps leave room; ranks are compared at run time only,
// so renumbering is free). The checks at the end keep the enum, the rows and
// the rising ranks in step. Then name the kind where the lock is made:
// `LockableRoot(LockKind::Crowd)`, `llist(LockKind::MigratorQueue)`,
// `CriticalSection(LockKind::Cabinets)`, or RankCriticalSection for a bare
// CRITICAL_SECTION. A path that takes two kinds against the table is mended
// (take them in table order, or leave one before taking the other); when
// the table is what is wrong, move the kind and say why in its row.
//
// Where a reading of the order needs care:
// - The document readers/writer lock is not a critical section: waiting for
//   it while holding any ranked section is a violation (synch).
// - A task agent's lock is held through Main when it runs on its caller's
//   thread, so the bureau's kinds come before the document lock.
// - A volume never calls into its INS agent or the agent's crowd under the
//   volume's lock (Pause, Resume and CancelAll come after it is left): the
//   crowd verifies a fixed disk's serial number, which takes the volume's
//   lock, under its own. Only SetMigrator, which takes no lock, is called
//   under it.
// - A crowd leaves its lock for a jukebox mount (volume preparation takes
//   document locks), and takes its source's items only with it left.
// - Ledger moves never hold a volume ledger's lock while taking the
//   budget's; the order still holds where a budget posts to its queue.
// - The object cache flushes and destroys an unreferenced occupant under its
//   own lock, against "document lock before cache": it takes that document
//   lock only with a try, and defers the destroy when another thread (or
//   this one, further up) holds it.
// - The foundation's error-report locks come last: a report may be made
//   under any lock, and nothing is taken while one is held.
#pragma once

#include <cstddef>

#include "platform/nttypes.h"
#include "platform/sync.h"

enum class LockKind : unsigned {
    UserContextList,
    SessionCleanup,
    DocumentReadersWriter,
    AgentBureau,
    BureauList,
    Agent,
    DocumentLock,
    InsAgent,
    Crowd,
    Director,
    Jukebox,
    Drive,
    ObjectCache,
    AssimEnumeration,
    Volume,
    VolumeRecordFlush,
    VolumeEnumerator,
    VolumeSet,
    Cabinets,
    VolumeLedger,
    BudgetLedger,
    AccountLedger,
    BudgetQueue,
    MigratorQueue,
    Comptroller,
    NetInfoCache,
    AssimCounters,
    List,
    PropertyTable,
    AgentEvent,
    SpaceClaims,
    ConnectionPool,
    SegmentCache,
    Timer,
    RetiredLedgers,
    FatalReport,
    EventLog,
    LogFile,
    Trace,
    Count,  // not a kind: the number of kinds
};

struct LockKindRow {
    LockKind kind;
    DWORD rank;
    const char* name;  // as a violation names it
};

inline constexpr LockKindRow kLockKinds[] = {
    // A rundown and CLEANUP take a session's cleanup lock under the list's;
    // a session's call lock, held around a whole call, has no rank.
    {LockKind::UserContextList, 10, "user context list"},
    {LockKind::SessionCleanup, 20, "session cleanup"},
    {LockKind::DocumentReadersWriter, 100, "document readers/writer lock"},
    {LockKind::AgentBureau, 200, "agent bureau"},
    {LockKind::BureauList, 210, "bureau list"},
    {LockKind::Agent, 220, "task agent"},
    {LockKind::DocumentLock, 300, "document lock"},
    // Passports call their INS agent under the document lock; the agent
    // calls its crowd under its own, and a crowd the Director, its
    // Migrator's queue and its jukebox under the crowd's.
    {LockKind::InsAgent, 400, "INS agent"},
    {LockKind::Crowd, 410, "crowd"},
    {LockKind::Director, 420, "Director"},
    {LockKind::Jukebox, 440, "jukebox"},
    {LockKind::Drive, 450, "drive"},
    {LockKind::ObjectCache, 500, "object cache"},
    // An assimilation's walk of its volume: the enumerator's calls take the
    // volume's locks under it; a refused claim sets the agent's progress.
    {LockKind::AssimEnumeration, 560, "assimilation enumeration"},
    {LockKind::Volume, 600, "volume"},
    // The shared record write's state: taken under the volume's lock, or
    // alone by the writer that finishes a round outside it; nothing inside.
    {LockKind::VolumeRecordFlush, 605, "volume record flush"},
    {LockKind::VolumeEnumerator, 610, "volume enumerator"},
    {LockKind::VolumeSet, 620, "volume set"},
    // A set's volume choice and listings read cabinet locations under the
    // set's lock; the cabinet lock is taken under a jukebox's too.
    {LockKind::Cabinets, 625, "cabinets"},
    {LockKind::VolumeLedger, 630, "volume ledger"},
    {LockKind::BudgetLedger, 640, "budget ledger"},
    {LockKind::AccountLedger, 645, "account ledger"},
    // A budget queues itself under its ledger's lock (a ledger move's space
    // check); its grooming walk takes that lock under a document lock.
    {LockKind::BudgetQueue, 650, "budget queue"},
    // A jukebox asks its migrator for an inventory under the jukebox's lock,
    // and a cabinet whose volume another jukebox took under the cabinets'
    // lock: posting a crowd takes nothing more.
    {LockKind::MigratorQueue, 660, "Migrator queue"},
    // Completions reach the Comptroller under the document lock.
    {LockKind::Comptroller, 700, "Comptroller"},
    // The domain account cache: held while a procedure copies text out and
    // through the first refresh, whose account enumerations take no ranked lock.
    {LockKind::NetInfoCache, 790, "net-info cache"},
    // An assimilation's counters: its progress properties are set under it.
    {LockKind::AssimCounters, 795, "assimilation counters"},
    {LockKind::List, 800, "list"},
    {LockKind::PropertyTable, 810, "agent property table"},
    {LockKind::AgentEvent, 820, "agent completion"},
    {LockKind::SpaceClaims, 830, "database space claims"},
    {LockKind::ConnectionPool, 840, "connection pool"},
    // Taken alone, around a look or an addition.
    {LockKind::SegmentCache, 850, "segment cache"},
    {LockKind::Timer, 900, "timer"},
    {LockKind::RetiredLedgers, 910, "retired ledgers"},
    {LockKind::FatalReport, 950, "fatal report"},
    {LockKind::EventLog, 960, "event log"},
    {LockKind::LogFile, 970, "log file"},
    {LockKind::Trace, 980, "trace"},
};

inline constexpr std::size_t kLockKindCount = sizeof kLockKinds / sizeof kLockKinds[0];

constexpr const LockKindRow& LockKindOf(LockKind kind) {
    return kLockKinds[static_cast<std::size_t>(kind)];
}
constexpr DWORD LockRank(LockKind kind) {
    return LockKindOf(kind).rank;
}
constexpr const char* LockKindName(LockKind kind) {
    return LockKindOf(kind).name;
}

// Gives an initialised section its kind's rank and name.
inline void RankCriticalSection(CRITICAL_SECTION* section, LockKind kind) {
    SetCriticalSectionRank(section, LockRank(kind), LockKindName(kind));
}

namespace lockrank_detail {
constexpr bool TableInStep() {
    for (std::size_t i = 0; i < kLockKindCount; ++i) {
        if (static_cast<std::size_t>(kLockKinds[i].kind) != i) return false;
        if (kLockKinds[i].rank == 0) return false;  // 0 means unranked
        if (i > 0 && kLockKinds[i - 1].rank >= kLockKinds[i].rank) return false;
    }
    return true;
}
}  // namespace lockrank_detail

static_assert(lockrank_detail::TableInStep(),
              "lock kinds: rows in enum order, ranks above 0 and rising");
static_assert(kLockKindCount == static_cast<std::size_t>(LockKind::Count),
              "lock kinds: one row per kind");
