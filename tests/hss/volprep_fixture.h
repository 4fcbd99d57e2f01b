// Test support for volume preparation: VOL001 of Archive on E:\BVServer in
// its drive with its VOLUME row in an embedded engine database, the
// recovery-mode flag installed, the reports read back, and a replay function
// of the test's own that writes down each call.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hss/mednt.h"
#include "hss/synch.h"
#include "hss/volrow.h"
#include "platform/clock.h"
#include "support/qe_database.h"
#include "tqmisc/convert.h"
#include "tqmisc/lockrank.h"
#include "tqmisc/root.h"
#include "tqmisc/tqstring.h"
#include "tqqe/cprop.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qesearch.h"
#include "tqqe/qeupdate.h"
#include "volset_reports.h"
#include "volume_fixture.h"

constexpr ULONGLONG kBase = 0x01D9000000000000ull;  // the row's time last modified
constexpr ULONGLONG kTenSeconds = 100000000ull;
constexpr ULONGLONG kMinute = 600000000ull;

inline FILETIME T(ULONGLONG v) {
    return FileTimeFromUInt64(v);
}

inline Uuid Id(BYTE first) {
    Uuid u;
    for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<BYTE>(first + i);
    return u;
}

// VOL001 of Archive on E:\BVServer in its drive (state 2), its VOLUME row in
// an embedded engine database, the recovery-mode flag installed and off,
// the reports read back.
class PreparationTest : public VolumeFolderTest {
  public:
    void SetUp() override {
        VolumeFolderTest::SetUp();
        reports_ = std::make_unique<ReportCapture>(home_);
        std::string error;
        ASSERT_EQ(UseEmbeddedEngineDatabase("qe", &error), ERROR_SUCCESS) << error;
        ASSERT_EQ(qeConnect(nullptr, nullptr, TRUE), 0u);
        SetRecoverModeFlag(&recovery_);
        ASSERT_EQ(volume_.WriteRow(TRUE, TRUE), 0);
    }
    void TearDown() override {
        SetLogReplayFunction(nullptr);
        SetRecoverModeFlag(nullptr);
        if (qeProcess) {
            qeDisconnect();
            delete qeProcess;
        }
    }

    // The fixture's record with the medium's serial number.
    VolumeConfig Sound() const {
        VolumeConfig r = Record();
        r.serialNumber = on_.drive.serialNumber;
        return r;
    }
    // The reports made since the mark.
    std::vector<std::string> Since(std::size_t mark) const {
        std::vector<std::string> all = reports_->Texts();
        return std::vector<std::string>(all.begin() + static_cast<long>(mark), all.end());
    }
    // One column of the volume's VOLUME row, as its text.
    static std::string RowCell(const char* column, const char* name = "VOL001") {
        std::string criteria;
        EXPECT_EQ(VolumeRowCriteria(name, "Archive", &criteria), 0);
        CQString text;
        LONG rows = 0, end = 0;
        EXPECT_EQ(qeRunSearch(criteria.c_str(), (std::string(column) + "\r\n").c_str(), 1, &rows,
                              &end, text),
                  0u);
        std::string all = text.GetText();
        std::size_t row = all.find("\r\n");
        if (rows != 1 || row == std::string::npos) return "";
        std::string value = all.substr(row + 2);
        return value.substr(0, value.find_first_of("\r\n"));
    }
    // A copy of a document on VOL001 as its row.
    static void AddCopyRow(DWORD shortName) {
        std::string values =
            "immigrantID\timmigrantVolset\timmigrantVname\timmigrantShortName\r\n"
            "00000000-0000-0000-0000-0000000000" +
            std::to_string(10 + shortName) + "\tArchive\tVOL001\t" + std::to_string(shortName) +
            "\r\n";
        ASSERT_EQ(qeInsert(values.c_str()), 0u);
    }

    std::atomic<DWORD> recovery_{0};
    std::unique_ptr<ReportCapture> reports_;
};

// What the replay function saw of each call.
struct Replayed {
    DWORD slot;
    DWORD intent;
    DWORD shortName;
    ULONGLONG tlm;
    bool lockHeld;
    DWORD object;
};

// The test's replay: writes each call down and takes the document's locks
// as the engine's replay does, the readers/writer lock and then the
// document lock, and the volume's under them (so the rank checker fails it
// if the mount still holds the volume's lock or any lock ranked after
// them). Under them it reads the logged property file from MODDOCS when
// `readSheet`, runs `during`, fails the document numbers in `failing`, and
// on success commits the document as the engine's replay ends, unless
// `noCommit`.
struct TestReplay {
    TestReplay() {
        calls.clear();
        failing.clear();
        noCommit = false;
        readSheet = false;
        during = nullptr;
        SetLogReplayFunction([](Volume* v, const LoggedIntent& logged) noexcept -> LONG {
            calls.push_back({logged.slot, logged.intent, logged.shortName,
                             FileTimeToQuad(logged.tlm), static_cast<MediaNT*>(v)->LockHeld(),
                             ErrorThreadRecord()->object});
            synch readersWriter;
            if (LONG status = readersWriter.ExclusiveLock(0)) return status;
            LONG status = Replay(v, logged);
            readersWriter.ExclusiveUnlock();
            return status;
        });
    }
    static LONG Replay(Volume* v, const LoggedIntent& logged) {
        CriticalSection document(LockKind::DocumentLock);
        CriticalSectionGuard hold(document.Section());
        if (readSheet) {
            CProp sheet;
            if (LONG status = ReadLoggedPropertyFile(v, logged, TRUE, &sheet)) return status;
        }
        if (during) during(v);
        for (DWORD n : failing)
            if (n == logged.shortName) return 12345;
        if (!noCommit) v->Commit(logged.documentId);
        return 0;
    }
    ~TestReplay() { SetLogReplayFunction(nullptr); }
    TestReplay(const TestReplay&) = delete;
    TestReplay& operator=(const TestReplay&) = delete;

    static inline std::vector<Replayed> calls;
    static inline std::vector<DWORD> failing;
    static inline bool noCommit = false;
    static inline bool readSheet = false;
    static inline void (*during)(Volume* volume) = nullptr;
};

// A mount after a crash that left slots used.
class LogRecoveryTest : public PreparationTest {
  public:
    // A record with the given slots used by documents 0x30 + slot, each
    // with modify files of its own in MODDOCS.
    void Crashed(std::vector<DWORD> slots) {
        VolumeConfig r = Sound();
        for (DWORD i : slots) {
            IntentSlot& s = r.slots[i];
            s.intent = IntentWrite;
            std::memcpy(s.documentId, Id(static_cast<BYTE>(0x30 + i)).bytes, 16);
            s.shortName = 0x30 + i;
            s.oldAllocated = s.newAllocated = 4096;
            s.oldBytes = s.newBytes = uquad::FromQuad(100);
            s.tlm = kBase + i;
            s.tla = kBase + 2 * i;
            Moddocs(ShortNameToHex(0x30 + i) + ".IMG");
            Moddocs(ShortNameToHex(0x30 + i) + ".BVK");
        }
        r.openIntents = static_cast<DWORD>(slots.size());
        WriteRecord(r);
    }
    void Moddocs(const std::string& file) { std::ofstream(root_ + "/MODDOCS/" + file) << file; }
    std::vector<std::string> ModdocsEntries() {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(root_ + "/MODDOCS"))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<DWORD> UsedOnDisk() {
        std::vector<DWORD> used;
        VolumeConfig r = OnDisk();
        for (DWORD i = 0; i < VOLCFG_SLOTS; ++i)
            if (r.slots[i].intent != IntentNone) used.push_back(i);
        return used;
    }
    // How many pre-commits the mounted volume takes before a slot must be
    // waited for; each is committed again.
    int FreeCommitSlots() {
        ScopedVirtualClock clock(/*autoAdvance=*/true);
        int taken = 0;
        while (taken <= static_cast<int>(VOLCFG_SLOTS) &&
               volume_.PreCommit(IntentWrite, Id(static_cast<BYTE>(0x80 + taken)), 7,
                                 uquad::FromQuad(10), uquad::FromQuad(10), 4096, 4096, T(kBase),
                                 T(kBase), 0) == 0)
            ++taken;
        for (int i = 0; i < taken; ++i) volume_.Commit(Id(static_cast<BYTE>(0x80 + i)));
        return taken;
    }
};
