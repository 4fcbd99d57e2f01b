// The debug heap. A block is one piece of the C heap:
//   header (48 bytes) | data (size) | guard (S - size, 0 to 15) | trailer (16)
// where S is size rounded up to 16. The header is wider than the classic 32
// bytes because its three pointers are 64-bit; 48 keeps the data 16-byte
// aligned. The links come first so that the C heap's own bookkeeping in a
// freed chunk (its first 16 bytes) lands on fields that are poisoned anyway,
// which keeps the magic readable for the double-free check.
#include "tqmisc/tqmem.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/perfcount.h"
#include "tqmisc/tqerror.h"
#include "tqmisc/tqstats.h"

namespace {

constexpr DWORD kHeaderMagic = 0xCACACACA;
constexpr DWORD kTrailerMagic = 0xAEAEAEAE;
constexpr DWORD kFreedMagic = 0xFEFEFEFE;
constexpr BYTE kNewFill = 0xEC;
constexpr BYTE kGuardFill = 0xDF;
constexpr BYTE kFreedFill = 0xEB;
constexpr DWORD kFlagNew = 1;
constexpr DWORD kFlagMarked = 2;
constexpr size_t kRound = 16;
constexpr char kModule[] = "tqmem";

struct BlockHeader {
    BlockHeader* older;
    BlockHeader* newer;
    DWORD magic;
    DWORD flags;
    ULONGLONG trailerDistance;  // from the block's start: header + S
    DWORD serial;
    DWORD line;
    const char* module;
};
static_assert(sizeof(BlockHeader) == 48);
static_assert(sizeof(BlockHeader) % alignof(std::max_align_t) == 0);

struct BlockTrailer {
    DWORD magic1;
    DWORD guardLength;
    DWORD serial;
    DWORD magic2;
};
static_assert(sizeof(BlockTrailer) == 16);

constexpr size_t kOverhead = sizeof(BlockHeader) + sizeof(BlockTrailer);
const BlockHeader* const kFreedLink = reinterpret_cast<BlockHeader*>(~uintptr_t{0} / 0xFF * 0xFE);

// The newest live block. Requires: MemoryStatistics.lock held.
BlockHeader* newest = nullptr;

BYTE* DataOf(BlockHeader* h) {
    return reinterpret_cast<BYTE*>(h) + sizeof(BlockHeader);
}
BlockHeader* HeaderOf(const void* data) {
    return reinterpret_cast<BlockHeader*>(static_cast<BYTE*>(const_cast<void*>(data)) -
                                          sizeof(BlockHeader));
}
BlockTrailer* TrailerOf(BlockHeader* h) {
    return reinterpret_cast<BlockTrailer*>(reinterpret_cast<BYTE*>(h) + h->trailerDistance);
}
size_t RoundedOf(const BlockHeader* h) {
    return h->trailerDistance - sizeof(BlockHeader);
}
size_t SizeOf(BlockHeader* h) {
    return RoundedOf(h) - TrailerOf(h)->guardLength;
}

// The one place a damaged heap ends the process: a fatal report, status 0.
// The line on standard error comes first, as the report's own trace is off
// until the Debug settings turn it on.
[[noreturn]] void MemFatal(const char* text, unsigned line) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s(%u): %s\n", kModule, line, text);
    std::fflush(stderr);
    ErrorPrintf(ErrorThreadRecord(), 0, ERR_ALL, 1, kModule, static_cast<int>(line), "%s", text);
    std::abort();  // not reached: a fatal report ends the process
}

// Checks one block; returns the failure text, or null when it is sound.
// Requires: MemoryStatistics.lock held (the older link must be live).
const char* CheckOne(BlockHeader* h) {
    if (h->magic != kHeaderMagic) return "Memory Block Header is Corrupted";
    // A distance that is not header + a multiple of 16 would lead the trailer
    // check off the block.
    if (h->trailerDistance < sizeof(BlockHeader) ||
        (h->trailerDistance - sizeof(BlockHeader)) % kRound != 0)
        return "Memory Block Header is Corrupted";
    if (h->older != nullptr && h->older->magic != kHeaderMagic)
        return "Memory Block Header is Corrupted";
    const BlockTrailer* t = TrailerOf(h);
    if (t->magic1 != kTrailerMagic || t->magic2 != kTrailerMagic || t->serial != h->serial ||
        t->guardLength >= kRound || t->guardLength > RoundedOf(h))
        return "Memory Block Trailer is Corrupted";
    const BYTE* guard = DataOf(h) + (RoundedOf(h) - t->guardLength);
    for (DWORD i = 0; i < t->guardLength; ++i)
        if (guard[i] != kGuardFill) return "Memory Block Guard Area is Corrupted";
    return nullptr;
}

// The whole microseconds between two readings of the fast counter; a
// reading on another processor may come out a little earlier.
DWORD ElapsedMicroseconds(ULONGLONG start, ULONGLONG stop) {
    return stop > start ? static_cast<DWORD>(FastTicksToMicroseconds(stop - start)) : 0;
}

void Unlink(BlockHeader* h) {
    if (h->older) h->older->newer = h->newer;
    if (h->newer)
        h->newer->older = h->older;
    else
        newest = h->older;
}

void DumpBlock(BlockHeader* h) {
    const BYTE* data = DataOf(h);
    const size_t size = SizeOf(h);
    std::printf("\nAddress 0x%08llx, size 0x%08llx, %s(%u)\n",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(data)),
                static_cast<unsigned long long>(size), h->module ? h->module : "Unknown", h->line);
    for (size_t off = 0; off < size; off += 16) {
        std::printf("%04llx: ", static_cast<unsigned long long>(off));
        for (size_t i = 0; i < 16; ++i) {
            if (off + i < size)
                std::printf("%02x ", data[off + i]);
            else
                std::fputs("   ", stdout);
        }
        std::fputs("     ", stdout);
        for (size_t i = 0; i < 16 && off + i < size; ++i) {
            const BYTE c = data[off + i];
            std::putchar(c >= 0x20 && c < 0x7F ? c : 250);
        }
        std::putchar('\n');
    }
}

}  // namespace

void* TQalloc(size_t size, int kind, const char* module, unsigned line) {
    // The rounding and the overhead must not wrap: a wrapped size would hand
    // out a tiny block for a huge request.
    if (size > SIZE_MAX - kOverhead - (kRound - 1)) return nullptr;
    const size_t rounded = (size + kRound - 1) & ~(kRound - 1);

    const ULONGLONG start = ReadFastTicks();
    auto* h = static_cast<BlockHeader*>(std::malloc(kOverhead + rounded));
    const ULONGLONG stop = ReadFastTicks();
    if (h == nullptr) return nullptr;

    h->magic = kHeaderMagic;
    h->flags = kind ? kFlagNew : 0;
    h->trailerDistance = sizeof(BlockHeader) + rounded;
    h->module = module ? module : "Unknown";
    h->line = line;
    BYTE* data = DataOf(h);
    std::memset(data, kNewFill, size);
    std::memset(data + size, kGuardFill, rounded - size);
    BlockTrailer* t = TrailerOf(h);
    t->magic1 = kTrailerMagic;
    t->guardLength = static_cast<DWORD>(rounded - size);
    t->magic2 = kTrailerMagic;

    {
        StatsGuard guard(MemoryStatistics.lock);
        MemoryStatisticsBlock& m = MemoryStatistics;
        const DWORD serial = m.Malloc.Cnt.load(std::memory_order_relaxed);
        h->serial = serial;
        t->serial = serial;
        StatsAddSample(ElapsedMicroseconds(start, stop), m.Malloc);
        const DWORD bytes = static_cast<DWORD>(size);
        m.TotAllocBytes.store(m.TotAllocBytes.load(std::memory_order_relaxed) + bytes,
                              std::memory_order_relaxed);
        const DWORD cur = m.CurBytes.load(std::memory_order_relaxed) + bytes;
        m.CurBytes.store(cur, std::memory_order_relaxed);
        if (cur > m.MaxBytes.load(std::memory_order_relaxed))
            m.MaxBytes.store(cur, std::memory_order_relaxed);
        h->older = newest;
        h->newer = nullptr;
        if (newest) newest->newer = h;
        newest = h;
    }
    return data;
}

void* TQcalloc(size_t count, size_t size, const char* module, unsigned line) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* data = TQalloc(count * size, TQMEM_KIND_MALLOC, module, line);
    // Callers rely on calloc's zero fill.
    if (data) std::memset(data, 0, count * size);
    return data;
}

void* TQnew(size_t size, const char* module, unsigned line) {
    return TQalloc(size, TQMEM_KIND_NEW, module, line);
}

void* TQnew(size_t count, size_t size, const char* module, unsigned line) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    return TQalloc(count * size, TQMEM_KIND_NEW, module, line);
}

void* TQnew(size_t size) {
    return TQnew(size, "Unknown", 0);
}
void* TQnew(size_t count, size_t size) {
    return TQnew(count, size, "Unknown", 0);
}

void TQfree(void* data, int kind) {
    if (data == nullptr) return;
    BlockHeader* h = HeaderOf(data);
    MemoryStatisticsBlock& m = MemoryStatistics;
    const char* damage;
    bool first = false;
    {
        // The flags are read under the lock: a dump may be marking this block.
        StatsGuard guard(m.lock);
        const bool isNew = (h->flags & kFlagNew) != 0;
        if (kind && !isNew)
            damage = "'delete' called on block from 'malloc'";
        else if (!kind && isNew)
            damage = "'free' called on block from 'new'";
        else
            damage = CheckOne(h);
        if (damage == nullptr) {
            Unlink(h);
            // Counted now, timed below: the free's time is known only once
            // the C heap has the block back.
            const DWORD count = m.Free.Cnt.load(std::memory_order_relaxed);
            m.Free.Cnt.store(count + 1, std::memory_order_relaxed);
            first = count == 0;
            const DWORD bytes = static_cast<DWORD>(SizeOf(h));
            m.TotFreedBytes.store(m.TotFreedBytes.load(std::memory_order_relaxed) + bytes,
                                  std::memory_order_relaxed);
            m.CurBytes.store(m.CurBytes.load(std::memory_order_relaxed) - bytes,
                             std::memory_order_relaxed);
        }
    }
    // Reported outside the lock: the report itself may need the heap.
    if (damage) MemFatal(damage, __LINE__);

    BlockTrailer* t = TrailerOf(h);
    h->magic = kFreedMagic;
    h->older = const_cast<BlockHeader*>(kFreedLink);
    h->newer = const_cast<BlockHeader*>(kFreedLink);
    std::memset(data, kFreedFill, RoundedOf(h));
    t->magic1 = kFreedMagic;
    t->magic2 = kFreedMagic;

    const ULONGLONG start = ReadFastTicks();
    std::free(h);
    const DWORD sample = ElapsedMicroseconds(start, ReadFastTicks());
    // The free group's total is only ever added to, so it needs no lock; the
    // lock is taken again only for a new minimum or maximum, which after the
    // first few frees is rare.
    if (sample != 0) m.Free.TotTime.fetch_add(sample, std::memory_order_relaxed);
    if (first || sample < m.Free.MinTime.load(std::memory_order_relaxed) ||
        sample > m.Free.MaxTime.load(std::memory_order_relaxed)) {
        StatsGuard guard(m.lock);
        if (first || sample < m.Free.MinTime.load(std::memory_order_relaxed))
            m.Free.MinTime.store(sample, std::memory_order_relaxed);
        if (sample > m.Free.MaxTime.load(std::memory_order_relaxed))
            m.Free.MaxTime.store(sample, std::memory_order_relaxed);
    }
}

void TQdelete(void* data) {
    TQfree(data, TQMEM_KIND_NEW);
}

void* TQrealloc(void*, size_t) {
    MemFatal("TQrealloc is not yet implemented", __LINE__);
}

void TQcheckBlock(const void* data) {
    if (data == nullptr) return;
    const char* damage;
    {
        StatsGuard guard(MemoryStatistics.lock);
        damage = CheckOne(HeaderOf(data));
    }
    if (damage) MemFatal(damage, __LINE__);
}

void TQcheckAll() {
    const char* damage = nullptr;
    {
        StatsGuard guard(MemoryStatistics.lock);
        for (BlockHeader* h = newest; h != nullptr && damage == nullptr; h = h->older)
            damage = CheckOne(h);
    }
    if (damage) MemFatal(damage, __LINE__);
}

size_t TQcountLive(const char* module) {
    size_t n = 0;
    StatsGuard guard(MemoryStatistics.lock);
    for (BlockHeader* h = newest; h != nullptr; h = h->older)
        if (h->module && std::strcmp(h->module, module) == 0) ++n;
    return n;
}

void TQdump(DWORD commandBits) {
    if ((commandBits & TQMEM_DUMP_BITS) == 0) return;
    const char* damage = nullptr;
    {
        StatsGuard guard(MemoryStatistics.lock);
        if (commandBits & TQMEM_DUMP_UNMARKED)
            std::fputs("\n*** UNMARKED BLOCKS ***\n", stdout);
        else if (commandBits & TQMEM_DUMP_ALL)
            std::fputs("\n*** ALLOCATED BLOCKS ***\n", stdout);
        for (BlockHeader* h = newest; h != nullptr; h = h->older) {
            damage = CheckOne(h);
            if (damage) break;
            const bool marked = (h->flags & kFlagMarked) != 0;
            if ((commandBits & TQMEM_DUMP_ALL) || ((commandBits & TQMEM_DUMP_UNMARKED) && !marked))
                DumpBlock(h);
            if (commandBits & TQMEM_DUMP_MARK)
                h->flags |= kFlagMarked;
            else if (commandBits & TQMEM_DUMP_UNMARK)
                h->flags &= ~kFlagMarked;
        }
        std::fflush(stdout);
    }
    if (damage) MemFatal(damage, __LINE__);
}
