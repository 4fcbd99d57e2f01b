/*
 * Keeps the server's counter blocks and gives readers one uniform view of them. Constant field
 * tables turn each block into a list of named 32-bit words, and the block lookup, the copy and the
 * reset at start-up go through those tables and not through the structs. One pipe thread answers
 * two-byte block numbers with a status followed by the block's words, copied under that block's
 * lock. Start-up clears the RPC block, starts the thread and waits until the thread has tried to
 * create its pipe. The same lock must be held by whoever adds a timed sample.
 */
#include "tqmisc/tqstats.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/byteorder.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/pipes.h"
#include "platform/security.h"
#include "platform/sync.h"
#include "tqmisc/tqerror.h"

// constinit makes the build fail if one of these blocks ever needs run-time construction. Counting
// therefore works from static constructors in other modules, whatever order those run in.
constinit MemoryStatisticsBlock MemoryStatistics;
constinit RpcStatisticsBlock RpcStatistics;
constinit SqlStatisticsBlock SqlStatistics;
constinit CacheStatisticsBlock CacheStatistics;
constinit DocumentStatisticsBlock DocumentStatistics;
constinit HsmStatisticsBlock HsmStatistics;
constinit SessionStatisticsBlock SessionStatistics;

const char* const STATS_PIPE_NAME = "\\\\.\\PIPE\\bvtqCtrl";

namespace {

// Expands to four table rows, so the group's words stay in the order count, total, minimum,
// maximum. The prefix must be a string literal, because it is joined to the suffix at compile
// time: "Malloc" gives "MallocCnt", "MallocTotTime" and so on.
#define TIMED(prefix, g)                                                                      \
    {prefix "Cnt", &g.Cnt}, {prefix "TotTime", &g.TotTime}, {prefix "MinTime", &g.MinTime}, { \
        prefix "MaxTime", &g.MaxTime                                                          \
    }
#define TRANSFER(prefix, g)                         \
    {prefix "Cnt", &g.Cnt}, {prefix "KB", &g.KB}, { \
        prefix "TotTime", &g.TotTime                \
    }
// The reporting name is the field's own spelling, so renaming a struct member also changes the
// name that readers see.
#define WORD_OF(block, field) \
    { #field, &block.field }

// The row order is the byte order of the copied block; the struct layout plays no part in it. A
// row with a null name still takes its four bytes, so removing one would shift the words after it.
// There are 17 rows, 68 bytes: CurBytes is row 15 counted from 0 and so lies at offset 60.
const StatsField kMemoryFields[] = {
    TIMED("Malloc", MemoryStatistics.Malloc),   {nullptr, &MemoryStatistics.Unused16[0]},
    {nullptr, &MemoryStatistics.Unused16[1]},   {nullptr, &MemoryStatistics.Unused16[2]},
    {nullptr, &MemoryStatistics.Unused16[3]},   TIMED("Free", MemoryStatistics.Free),
    {nullptr, &MemoryStatistics.TotAllocBytes}, {nullptr, &MemoryStatistics.Unused52},
    {nullptr, &MemoryStatistics.TotFreedBytes}, WORD_OF(MemoryStatistics, CurBytes),
    WORD_OF(MemoryStatistics, MaxBytes),
};

// Six groups of three words and eight single words make 26 rows, or 104 bytes. StartStatisticsPipe
// also clears the block through this table, so a counter left out here would be neither sent nor
// reset.
const StatsField kRpcFields[] = {
    TRANSFER("RedirPut", RpcStatistics.RedirPut),
    TRANSFER("PipePut", RpcStatistics.PipePut),
    TRANSFER("RpcPut", RpcStatistics.RpcPut),
    TRANSFER("RedirGet", RpcStatistics.RedirGet),
    TRANSFER("PipeGet", RpcStatistics.PipeGet),
    TRANSFER("RpcGet", RpcStatistics.RpcGet),
    WORD_OF(RpcStatistics, TotConn),
    WORD_OF(RpcStatistics, CurConn),
    WORD_OF(RpcStatistics, MaxConn),
    WORD_OF(RpcStatistics, CurTransfers),
    WORD_OF(RpcStatistics, MaxTransfers),
    WORD_OF(RpcStatistics, BadDisconn),
    WORD_OF(RpcStatistics, CntDisconn),
    WORD_OF(RpcStatistics, CntOpenDocs),
};

const StatsField kSqlFields[] = {
    WORD_OF(SqlStatistics, SqlCommands), WORD_OF(SqlStatistics, SqlCurConn),
    WORD_OF(SqlStatistics, SqlMaxConn),  WORD_OF(SqlStatistics, SqlDeadlocks),
    WORD_OF(SqlStatistics, SqlRetries),  TIMED("SqlCmd", SqlStatistics.SqlCmd),
};

const StatsField kCacheFields[] = {
    WORD_OF(CacheStatistics, CacheAcquires),
    WORD_OF(CacheStatistics, CacheHits),
    WORD_OF(CacheStatistics, CacheReturns),
};

const StatsField kDocumentFields[] = {
    WORD_OF(DocumentStatistics, Search),    WORD_OF(DocumentStatistics, OpenRead),
    WORD_OF(DocumentStatistics, OpenWrite), WORD_OF(DocumentStatistics, GetProps),
    WORD_OF(DocumentStatistics, GetThumb),  WORD_OF(DocumentStatistics, Save),
    WORD_OF(DocumentStatistics, SaveAs),    WORD_OF(DocumentStatistics, Close),
    WORD_OF(DocumentStatistics, Delete),
};

const StatsField kHsmFields[] = {
    WORD_OF(HsmStatistics, HsmCleans),      WORD_OF(HsmStatistics, HsmFaults),
    WORD_OF(HsmStatistics, HsmDeletes),     WORD_OF(HsmStatistics, HsmRobotMoves),
    WORD_OF(HsmStatistics, HsmPassports),   WORD_OF(HsmStatistics, HsmMaxPassports),
    WORD_OF(HsmStatistics, HsmAssimilates), WORD_OF(HsmStatistics, HsmReconciles),
    WORD_OF(HsmStatistics, HSMGroomState),
};

const StatsField kSessionFields[] = {
    WORD_OF(SessionStatistics, TotDocs),       WORD_OF(SessionStatistics, CurOpenRead),
    WORD_OF(SessionStatistics, CurOpenWrite),  {nullptr, &SessionStatistics.Reserved},
    WORD_OF(SessionStatistics, ServiceStatus),
};

#undef TIMED
#undef TRANSFER
#undef WORD_OF

// Ties a field table to the lock that guards its words, so that code handling a block by number
// cannot pair it with another block's lock.
struct BlockEntry {
    const StatsField* fields;
    size_t count;
    StatsLock* lock;
};

// The row count is deduced from the array itself, so adding a row to a table needs no second
// change here.
template <size_t N>
constexpr BlockEntry Entry(const StatsField (&fields)[N], StatsLock* lock) {
    return {fields, N, lock};
}

// The position decides the block number: entry 0 is block 1 (STATS_MEMORY) and entry 6 is block 7
// (STATS_SESSION). The entries must keep the order of the STATS_ constants.
const BlockEntry kBlocks[STATS_BLOCK_COUNT] = {
    Entry(kMemoryFields, &MemoryStatistics.lock),     Entry(kRpcFields, &RpcStatistics.lock),
    Entry(kSqlFields, &SqlStatistics.lock),           Entry(kCacheFields, &CacheStatistics.lock),
    Entry(kDocumentFields, &DocumentStatistics.lock), Entry(kHsmFields, &HsmStatistics.lock),
    Entry(kSessionFields, &SessionStatistics.lock),
};

// Block numbers start at 1, so 0 and 8 both give null, and 7 gives the last entry. The callers
// turn null into their own empty result.
const BlockEntry* FindBlock(int block) {
    if (block < 1 || block > STATS_BLOCK_COUNT) return nullptr;
    return &kBlocks[block - 1];
}

}  // namespace

// Spins up to 200 times on a plain load and tries the exchange only when the lock looks free,
// which spares the holder's cache line. After that it takes the lock as kContended, not kHeld,
// because other threads may still be asleep: with two sleepers, the first one woken leaves
// kContended behind, so its own Leave wakes the second. The price is at times a wake-up with
// nobody waiting. If the state changes before the wait begins, the wait returns at once and the
// exchange is tried again.
void StatsLock::EnterSlow() {
    for (int spin = 0; spin < 200; ++spin) {
        if (state_.load(std::memory_order_relaxed) == kFree && TryEnter()) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    // Sleep until the holder leaves; the state says a sleeper may be waiting.
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree)
        state_.wait(kContended, std::memory_order_relaxed);
}

void StatsAddSample(const Stopwatch& stopwatch, StatsTimedGroup& group) {
    // The cast selects the DWORD overload, so both forms share one update and this one does not
    // call itself.
    StatsAddSample(static_cast<DWORD>(stopwatch.elapsed), group);
}

// The words are updated by separate loads and stores, not by atomic additions, so two callers
// without the block's lock could lose a sample. Samples 5, 3 and 9 on a fresh group give count 3,
// total 17, minimum 3 and maximum 9. Count and total wrap at 32 bits.
void StatsAddSample(DWORD sample, StatsTimedGroup& group) {
    const DWORD count = group.Cnt.load(std::memory_order_relaxed);
    group.Cnt.store(count + 1, std::memory_order_relaxed);
    group.TotTime.store(group.TotTime.load(std::memory_order_relaxed) + sample,
                        std::memory_order_relaxed);
    // A minimum that starts at 0 could never be lowered; the first sample sets it.
    if (count == 0 || sample < group.MinTime.load(std::memory_order_relaxed))
        group.MinTime.store(sample, std::memory_order_relaxed);
    // The maximum needs no special first case: it starts at 0, which is already right for a first
    // sample of 0.
    if (sample > group.MaxTime.load(std::memory_order_relaxed))
        group.MaxTime.store(sample, std::memory_order_relaxed);
}

// The count is written for an unknown block too, so a caller can loop over the result without
// testing the pointer; count itself must not be null.
const StatsField* StatsBlockFields(int block, size_t* count) {
    const BlockEntry* entry = FindBlock(block);
    *count = entry ? entry->count : 0;
    return entry ? entry->fields : nullptr;
}

StatsLock* StatsBlockLock(int block) {
    const BlockEntry* entry = FindBlock(block);
    return entry ? entry->lock : nullptr;
}

// The size is checked before anything is written, so a short buffer stays untouched: block 4 has 3
// words and needs 12 bytes, and with 11 the result is 0. The lock keeps words that are updated
// together consistent with each other; a counter changed without the lock may still move during
// the copy.
size_t StatsCopyBlock(int block, BYTE* out, size_t size) {
    const BlockEntry* entry = FindBlock(block);
    if (entry == nullptr || size < entry->count * 4) return 0;
    StatsGuard guard(*entry->lock);
    for (size_t i = 0; i < entry->count; ++i) {
        PutLe32(out + i * 4, entry->fields[i].word->load(std::memory_order_relaxed));
    }
    return entry->count * 4;
}

namespace {

constexpr DWORD kStatusOk = 0;
constexpr DWORD kStatusBadRequest = ERROR_INVALID_FUNCTION;
// Blocks the pipe serves: 1 to 6 (the session block stays inside).
constexpr int kLastServedBlock = STATS_HSM;
constexpr DWORD kRetryMs = 100;

// The reply to one request: the status, then the block or the error text.
DWORD BuildReply(WORD request, BYTE* reply) {
    // The session block, number 7, fails this test and is answered like an unknown number. A good
    // reply is four bytes longer than its block, so block 4 gives 16 bytes.
    if (request >= 1 && request <= kLastServedBlock) {
        PutLe32(reply, kStatusOk);
        return 4 +
               static_cast<DWORD>(StatsCopyBlock(request, reply + 4, STATS_PIPE_OUT_BUFFER - 4));
    }
    PutLe32(reply, kStatusBadRequest);
    std::string text = Win32ErrorText(kStatusBadRequest);
    // With no system text the reply still carries something readable: the status 1 is written as
    // "1 (0x1)", which makes a reply of 4 + 7 + 1 = 12 bytes.
    if (text.empty()) {
        char number[32];
        std::snprintf(number, sizeof number, "%ld (0x%x)", static_cast<long>(kStatusBadRequest),
                      kStatusBadRequest);
        text = number;
    }
    // Leaves room for the four status bytes and the closing zero byte: at most 1023 characters,
    // and 4 + 1023 + 1 is exactly the 1028 bytes of the buffer.
    text.resize(std::min<size_t>(text.size(), STATS_PIPE_OUT_BUFFER - 5));
    std::memcpy(reply + 4, text.c_str(), text.size() + 1);
    return 4 + static_cast<DWORD>(text.size()) + 1;
}

HANDLE pipeReady = nullptr;  // set by the pipe thread once its pipe exists or cannot

// Each path through StatsPipeThread calls this once, before the thread returns or begins to serve.
// That lets StartStatisticsPipe close the event as soon as its wait is over.
void SignalReady() {
    if (pipeReady) SetEvent(pipeReady);
}

}  // namespace

DWORD StatsPipeThread(void*) {
    SetThreadName("StatsPipe");
    // A null DACL: every local user may read the statistics.
    SECURITY_DESCRIPTOR descriptor;
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE)) {
        SignalReady();
        return GetLastError();
    }
    // Not inheritable, whatever the descriptor says: children such as backup
    // commands must not hold the server's pipe.
    SECURITY_ATTRIBUTES security = {sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
    // A single instance in blocking message mode: clients are served one after another on this
    // thread, and each read or write carries one whole request or reply. A second client cannot
    // connect until the first one's session has ended.
    HANDLE pipe = CreateNamedPipeA(STATS_PIPE_NAME, PIPE_ACCESS_DUPLEX | FILE_FLAG_WRITE_THROUGH,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                   STATS_PIPE_OUT_BUFFER, STATS_PIPE_IN_BUFFER, 0, &security);
    SignalReady();
    // Another live server holds the name, say: the server runs without the
    // pipe, and says so.
    if (pipe == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        ErrorPrintf(ErrorThreadRecord(), static_cast<LONG>(error), ERR_ALL, 0, "tqstats", __LINE__,
                    "The statistics pipe %s cannot be created; the server runs without it",
                    STATS_PIPE_NAME);
        return error;
    }

    // One buffer is enough for the thread's whole life, since a reply is written out before the
    // next request is read.
    BYTE reply[STATS_PIPE_OUT_BUFFER];
    for (;;) {
        // ERROR_PIPE_CONNECTED means that a client arrived before this call began to wait; it is
        // connected and is served like the others. An aborted wait is the one way out of the outer
        // loop.
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
            if (GetLastError() == ERROR_OPERATION_ABORTED) break;
            // Out of descriptors, say: try again later rather than spin.
            Sleep(kRetryMs);
            continue;
        }
        for (;;) {
            // Holds exactly one request. A shorter message gives a count other than 2, and a
            // longer one makes the read fail because it does not fit.
            BYTE request[STATS_PIPE_IN_BUFFER];
            DWORD read = 0;
            // A message of any other size ends the client's session.
            if (!ReadFile(pipe, request, sizeof request, &read, nullptr) || read != 2) break;
            // The request is the block number with its low byte first: the bytes 4 and 0 ask for
            // block 4.
            const WORD number = GetLe16(request);
            const DWORD length = BuildReply(number, reply);
            DWORD written;
            if (!WriteFile(pipe, reply, length, &written, nullptr)) break;
        }
        // Frees the only instance from the client that has gone; without this the next
        // ConnectNamedPipe could not accept another one.
        DisconnectNamedPipe(pipe);
    }
    CloseHandle(pipe);
    return 0;
}

BOOL StartStatisticsPipe() {
    {
        // The inner scope releases the lock before the thread is started and waited for, so
        // neither the pipe thread nor the RPC counters are held up by it.
        StatsGuard guard(RpcStatistics.lock);
        size_t count;
        const StatsField* fields = StatsBlockFields(STATS_RPC, &count);
        for (size_t i = 0; i < count; ++i) fields[i].word->store(0);
    }
    // Must exist before the thread starts, because the thread reads pipeReady to signal it. It is
    // a manual-reset event that starts unset, so a signal given before the wait begins is not
    // lost.
    pipeReady = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, StatsPipeThread, nullptr, 0, nullptr);
    if (thread == nullptr || thread == INVALID_HANDLE_VALUE) {
        CloseHandle(pipeReady);
        pipeReady = nullptr;
        return FALSE;
    }
    // Start-up goes on once the pipe is served (or known not to be), so a
    // reader started right after finds it.
    HANDLE both[2] = {pipeReady, thread};
    // Waits for whichever comes first. The thread's own handle is in the list so that a thread
    // that has ended also ends the wait.
    WaitForMultipleObjects(2, both, FALSE, INFINITE);
    CloseHandle(pipeReady);
    pipeReady = nullptr;
    // Closing the handle does not stop the thread, which goes on serving. TRUE says only that the
    // thread was started, since a pipe that could not be created is reported by the thread itself.
    CloseHandle(thread);
    return TRUE;
}
