/*
 * Follows volumes through a jukebox's slots: SetSlotCount makes the table, Preconfigure fills it
 * from saved location texts, and AddVolume corrects it when cartridges are found elsewhere.
 * Searches by volume share the linear FindVolumeLocked, whose callers hold the lock common to all
 * cabinets. A slot can be occupied with both sides null, since AllocateSlot claims it before its
 * volumes are known. A Preconfigure that cannot place its volume and a successful RemoveVolume set
 * needsInventory_; HoldsVolume then refuses every volume until TakeNeedsInventory clears the flag.
 */
#include "hss/cabinet.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hss/device.h"
#include "hss/jukebox.h"
#include "hss/migjukebox.h"
#include "hss/volume.h"
#include "platform/crt.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/llist.h"
#include "tqmisc/tqmem.h"

namespace {
constexpr const char* MODULE = "cabinet";
constexpr DWORD SIDE_WORD_CHARS = 16;  // what the location scan reads of the side word

#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

// One lock for every cabinet. It lives as long as the process: a cabinet
// made after the last one went away must find it, and a thread may still be
// leaving it when the last cabinet is destroyed.
CriticalSection& CabinetLock() {
    static CriticalSection* lock = new CriticalSection(LockKind::Cabinets);
    return *lock;
}

// Accepts null because a side may hold no volume, so callers can pass both sides of a slot
// unchecked.
void MarkRowChanged(Volume* volume) {
    if (volume != nullptr) volume->MarkRowChanged();
}
}  // namespace

// Never destroyed: a cabinet still in it at exit would make its destructor
// a fatal report.
llist& CabinetList() {
    static llist* list = new llist;
    return *list;
}

Cabinet::Cabinet(const char* name, Device* jukebox) : jukebox_(jukebox) {
    // Cuts the name to 32 characters and the zero; a null name becomes the empty text.
    std::snprintf(name_, sizeof name_, "%s", name ? name : "");
    CabinetList().Append(this);
}

Cabinet::~Cabinet() {
    // Leaves the list before the slot table is freed, so a search by name cannot find a cabinet
    // without its table.
    if (CabinetList().Remove(static_cast<root*>(this)) == nullptr)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "missing cabinet", MODULE, __LINE__);
    TQdelete(slots_);
}

// The 33rd position compared is the stored name's zero at the latest. A key of 40 characters
// therefore does not match a name that was cut to its first 32.
bool Cabinet::keymatch(rootkey key) {
    return key != nullptr &&
           _strnicmp(name_, static_cast<const char*>(key), CABINET_NAME_SIZE) == 0;
}

// Holds off the slot operations of all cabinets, not just this one. The same thread may still call
// them before Unlock, as the lock is re-entrant; each Lock needs its own Unlock.
void Cabinet::Lock() {
    CabinetLock().Enter();
}
void Cabinet::Unlock() {
    CabinetLock().Leave();
}

void Cabinet::SetSlotCount(WORD n) {
    // Allocated before the lock is taken, to keep that work out of it. A count of 0 still gets one
    // element, while slotCount_ stays 0 and the range checks refuse every index.
    CabinetSlot* slots = TQnewArray<CabinetSlot>(n == 0 ? 1 : n, MODULE, __LINE__);
    if (slots == nullptr) HssFatal(HSM_ERROR_NO_MEMORY, "cabinet", MODULE, __LINE__);
    CriticalSectionGuard hold(CabinetLock().Section());
    // The old contents are dropped, not copied. Table and count change under one hold of the lock,
    // so a search cannot pair the new count with the old table.
    TQdelete(slots_);
    slots_ = slots;
    slotCount_ = n;
}

WORD Cabinet::AllocateSlot() {
    CriticalSectionGuard hold(CabinetLock().Section());
    for (WORD i = 0; i < slotCount_; ++i) {
        if (slots_[i].occupied) continue;
        // Claimed under the same hold that found it free, so two threads cannot get the same
        // index. SetSlot refuses a slot claimed this way; AddVolume accepts it, because it looks
        // only at the side.
        slots_[i] = CabinetSlot{1, nullptr, nullptr, nullptr};
        return i;
    }
    return CABINET_NO_SLOT;
}

LONG Cabinet::SetSlot(WORD slot, Volume* top, Volume* bot) {
    CriticalSectionGuard hold(CabinetLock().Section());
    if (slot >= slotCount_) return HSM_ERROR_CARTRIDGE_CONFLICT;
    CabinetSlot& s = slots_[slot];
    // Looks past the flag: a volume or drive recorded in a slot with occupied 0 also makes it
    // unavailable.
    if (s.occupied || s.top != nullptr || s.bot != nullptr || s.drive != nullptr)
        return HSM_ERROR_CARTRIDGE_CONFLICT;
    s.occupied = 1;
    s.top = top;
    s.bot = bot;
    MarkRowChanged(top);
    MarkRowChanged(bot);
    return 0;
}

WORD Cabinet::ClearSlot(WORD slot) {
    CriticalSectionGuard hold(CabinetLock().Section());
    if (slot >= slotCount_) return CABINET_NO_SLOT;
    // The rows are marked first, because the pointers to the volumes are gone once the slot is
    // reset.
    MarkRowChanged(slots_[slot].top);
    MarkRowChanged(slots_[slot].bot);
    slots_[slot] = CabinetSlot{};
    return 0;
}

WORD Cabinet::RemoveSide(WORD slot, BOOL top) {
    CriticalSectionGuard hold(CabinetLock().Section());
    if (slot >= slotCount_) return CABINET_NO_SLOT;
    CabinetSlot& s = slots_[slot];
    // The opposite side decides. With A on top and nothing below, removing the top frees the slot;
    // with B below, it stays occupied for B. The drive field is not touched.
    if ((top ? s.bot : s.top) == nullptr) s.occupied = 0;
    (top ? s.top : s.bot) = nullptr;
    return 0;
}

WORD Cabinet::FindVolumeLocked(Volume* volume, BOOL* isTop) const {
    // Empty sides are null, so without this test a null volume would match the first empty side.
    if (volume == nullptr) return CABINET_NO_SLOT;
    for (WORD i = 0; i < slotCount_; ++i) {
        if (slots_[i].top == volume) {
            *isTop = TRUE;
            return i;
        }
        if (slots_[i].bot == volume) {
            *isTop = FALSE;
            return i;
        }
    }
    return CABINET_NO_SLOT;
}

WORD Cabinet::FindVolume(Volume* volume, BOOL* isTop) {
    CriticalSectionGuard hold(CabinetLock().Section());
    return FindVolumeLocked(volume, isTop);
}

LONG Cabinet::FindVolumeSlot(Volume* volume, WORD* slot, Device** drive, BOOL* isTop) {
    // Slot, drive and side are read under one hold, so they describe the same moment; they may be
    // out of date once the lock is released.
    CriticalSectionGuard hold(CabinetLock().Section());
    WORD found = FindVolumeLocked(volume, isTop);
    if (found == CABINET_NO_SLOT) return HSM_ERROR_VOLUME_NOT_FOUND;
    *slot = found;
    *drive = slots_[found].drive;
    return 0;
}

void Cabinet::FlipSlot(WORD slot) {
    CriticalSectionGuard hold(CabinetLock().Section());
    // The index is not checked here: the caller must pass one below the slot count. Both rows are
    // marked because turning the cartridge moves both volumes to the other side.
    CabinetSlot& s = slots_[slot];
    Volume* top = s.top;
    s.top = s.bot;
    s.bot = top;
    MarkRowChanged(s.top);
    MarkRowChanged(s.bot);
}

bool Cabinet::HasVolume(Volume* volume) {
    CriticalSectionGuard hold(CabinetLock().Section());
    if (jukebox_ != nullptr && jukebox_->IsDisabled()) return false;
    BOOL isTop = FALSE;
    WORD slot = FindVolumeLocked(volume, &isTop);
    if (slot == CABINET_NO_SLOT) return false;
    // A null drive means the cartridge lies in its slot, where only the jukebox's own state
    // counts. Unlike HoldsVolume, this answer ignores needsInventory_.
    Device* drive = slots_[slot].drive;
    return drive == nullptr || !drive->IsDisabled();
}

LONG Cabinet::GetLocationText(Volume* volume, char* buffer) {
    WORD slot = 0;
    const char* side = nullptr;
    LONG status = GetLocation(volume, &slot, &side);
    if (status != 0) return status;
    // Slot 7 on top gives "0007,TOP". The width of four is a minimum: slot 40000 gives
    // "40000,BOT", which with its zero fills all 10 bytes of CABINET_LOCATION_SIZE.
    std::snprintf(buffer, CABINET_LOCATION_SIZE, "%04d,%s", slot, side);
    return 0;
}

LONG Cabinet::GetLocation(Volume* volume, WORD* slot, const char** sideText) {
    CriticalSectionGuard hold(CabinetLock().Section());
    BOOL isTop = FALSE;
    WORD found = FindVolumeLocked(volume, &isTop);
    if (found == CABINET_NO_SLOT) return HSM_ERROR_VOLUME_NOT_FOUND;
    *slot = found;
    *sideText = isTop ? CABINET_TOP_TEXT : CABINET_BOT_TEXT;
    return 0;
}

Volume* Cabinet::GetSideVolume(WORD slot, BOOL top) const {
    return top ? slots_[slot].top : slots_[slot].bot;
}

bool Cabinet::IsSlotOccupied(WORD slot) const {
    return slots_[slot].occupied != 0;
}
Device* Cabinet::GetSlotDrive(WORD slot) const {
    return slots_[slot].drive;
}
void Cabinet::SetSlotDrive(WORD slot, Device* drive) {
    slots_[slot].drive = drive;
}

void Cabinet::GetSlotVolumes(WORD slot, Volume** top, Volume** bot) const {
    // Hides volumes recorded in an unoccupied slot, which GetSideVolume would still return.
    const CabinetSlot& s = slots_[slot];
    *top = s.occupied ? s.top : nullptr;
    *bot = s.occupied ? s.bot : nullptr;
}

WORD Cabinet::SlotText(WORD slot, char* text) const {
    if (const Jukebox* jukebox = dynamic_cast<const Jukebox*>(jukebox_))
        return jukebox->LocationText(slot, text);
    // A drive standing in for a jukebox (the volume-set tests' double):
    // the cabinet's own count decides.
    if (slot >= slotCount_) return CABINET_NO_SLOT;
    // Index 0 reads "1". The highest index a WORD count allows, 65534, reads "65535", which with
    // its zero just fits the 6 bytes.
    std::snprintf(text, 6, "%u", static_cast<unsigned>(slot) + 1);
    return 0;
}

LONG Cabinet::Preconfigure(const char* locationText, Volume* volume) {
    if (volume == nullptr)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "filling null volume", MODULE, __LINE__);
    // The checks below run in order, so the index is known to be in range before it is narrowed to
    // a WORD. "0003,top" gives slot 3, top side; "3 TOP" fails the scan for want of the comma.
    int slot = -1;
    char side[SIDE_WORD_CHARS + 1] = {};
    char shown[8] = {};
    const char* failure = nullptr;
    // A 16-bit number, a comma and a word; slots of 32768 and up do not read.
    if (locationText == nullptr || std::sscanf(locationText, "%d,%16s", &slot, side) != 2 ||
        slot < 0 || slot > 0x7FFF)
        failure = "location scan";
    else if (slot >= slotCount_)
        failure = "location slot";
    else if (_stricmp(side, CABINET_TOP_TEXT) != 0 && _stricmp(side, CABINET_BOT_TEXT) != 0)
        failure = "location orientation";
    else if (SlotText(static_cast<WORD>(slot), shown) != 0)
        failure = "slot transaltion";
    if (failure != nullptr) {
        REPORT(HSM_ERROR_CARTRIDGE_CONFLICT, ERR_ALL, "%s", failure);
        needsInventory_ = 1;
        return HSM_ERROR_CARTRIDGE_CONFLICT;
    }
    // Only the named side must be free. The two volumes of a cartridge arrive in separate calls,
    // so the second finds the slot already occupied by the first.
    CabinetSlot& s = slots_[slot];
    Volume*& place = _stricmp(side, CABINET_TOP_TEXT) == 0 ? s.top : s.bot;
    if (place != nullptr) {
        REPORT(0, ERR_TRACE_LOG, "Multiple volumes found in cabinet %s slot %d", name_, slot);
        needsInventory_ = 1;
        return HSM_ERROR_GENERAL;
    }
    place = volume;
    s.occupied = 1;
    REPORT(0, ERR_TRACE_LOG, "Volume %s pre-configured into jukebox %s slot %s,%s",
           volume->GetName(), name_, shown, side);
    return 0;
}

LONG Cabinet::AddVolume(WORD slot, Volume* volume, BOOL top) {
    CriticalSectionGuard hold(CabinetLock().Section());
    if (slot >= slotCount_) return HSM_ERROR_CARTRIDGE_CONFLICT;
    // The cartridge's other side as known here, kept for comparison with the partner the other
    // cabinet reports.
    Volume* opposite = top ? slots_[slot].bot : slots_[slot].top;
    Device* recorded = volume->GetCabinetDevice();
    if (recorded != nullptr && recorded != jukebox_) {
        if (recorded->GetType() != DEVICE_JUKEBOX)
            HssFatal(HSM_ERROR_ASSERT_FAILED, "non-jukebox cabinet", MODULE, __LINE__);
        Cabinet* other = recorded->GetCabinet();
        if (other == nullptr)
            HssFatal(HSM_ERROR_ASSERT_FAILED, "cabinet-less mounter", MODULE, __LINE__);
        // The shared lock is re-entrant: the other cabinet takes it again.
        Volume* otherThere = nullptr;
        // This empties the whole slot over there, partner included. If A and B shared that
        // cartridge, adding A here passes with B or nothing on the opposite side; finding C there
        // is fatal.
        if (LONG status = other->RemoveVolume(volume, &otherThere)) {
            if (status != HSM_ERROR_VOLUME_NOT_FOUND) {
                REPORT(status, ERR_ALL, "other cabinet volume removal");
                return status;
            }
            // That cabinet no longer holds it (an inventory of its own
            // already found it gone): nothing to take out.
        } else if (otherThere != nullptr && opposite != nullptr && otherThere != opposite) {
            HssFatal(HSM_ERROR_ASSERT_FAILED, "different volumes", MODULE, __LINE__);
        }
    }
    CabinetSlot& s = slots_[slot];
    Volume*& place = top ? s.top : s.bot;
    // Finding a volume where it is already recorded changes nothing and does not mark its row.
    if (place == volume) return 0;
    // Tested before the volume's old place in this cabinet is cleared, so a refusal leaves this
    // table as it was.
    if (place != nullptr) {
        REPORT(HSM_ERROR_CONFIGURATION_FULL, ERR_TRACE_LOG, "Cabinet %s could not add a volume",
               name_);
        return HSM_ERROR_CONFIGURATION_FULL;
    }
    // A volume found again in another slot of this cabinet (its cartridge
    // went out through the mailslot and came back elsewhere) is only here.
    BOOL wasTop = FALSE;
    const WORD before = FindVolumeLocked(volume, &wasTop);
    if (before != CABINET_NO_SLOT) {
        // May be the same slot. A volume moving from BOT to TOP of slot 5 can free slot 5 here;
        // setting place and occupied afterwards claims it again, so that order matters.
        CabinetSlot& old = slots_[before];
        (wasTop ? old.top : old.bot) = nullptr;
        if (old.top == nullptr && old.bot == nullptr && old.drive == nullptr) old.occupied = 0;
    }
    place = volume;
    s.occupied = 1;
    volume->MarkRowChanged();
    return 0;
}

LONG Cabinet::RemoveVolume(Volume* volume, Volume** otherSide) {
    CriticalSectionGuard hold(CabinetLock().Section());
    BOOL isTop = FALSE;
    const WORD slot = FindVolumeLocked(volume, &isTop);
    if (slot == CABINET_NO_SLOT) return HSM_ERROR_VOLUME_NOT_FOUND;
    if (slots_[slot].drive != nullptr)
        HssFatal(HSM_ERROR_ASSERT_FAILED, "removing mounted volume", MODULE, __LINE__);
    // The partner must be read before ClearSlot wipes both sides. ClearSlot takes the lock again,
    // which works because it is re-entrant.
    if (otherSide != nullptr) *otherSide = isTop ? slots_[slot].bot : slots_[slot].top;
    if (ClearSlot(slot) != 0) HssFatal(HSM_ERROR_ASSERT_FAILED, "clear remove", MODULE, __LINE__);
    needsInventory_ = 1;
    // Only a message is queued under the lock: the migrator's queue ranks
    // after the cabinets' lock and nothing here waits.
    if (jukebox_ != nullptr) RescheduleMigrator(jukebox_->GetMigrator());
    return 0;
}

bool Cabinet::HoldsVolume(Volume* volume) {
    CriticalSectionGuard hold(CabinetLock().Section());
    // After a removal or a failed placement the table may not match the shelves, so even a volume
    // it lists is refused.
    if (needsInventory_.load()) return false;
    BOOL isTop = FALSE;
    const WORD slot = FindVolumeLocked(volume, &isTop);
    if (slot == CABINET_NO_SLOT) return false;
    Device* drive = slots_[slot].drive;
    // In its slot, either side can still be loaded as needed; in a drive, the top side already
    // faces it.
    if (drive == nullptr || isTop) return true;
    // A BOT volume in a drive: the cartridge must be turned over there.
    const Jukebox* jukebox = dynamic_cast<const Jukebox*>(jukebox_);
    return jukebox == nullptr || jukebox->IsDriveFree(drive);
}
