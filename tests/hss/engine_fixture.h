// For end-to-end tests of the migration engine: the storage manager brought
// up by hssInit in its own order (object cache; volume sets and accounts;
// volumes from their rows, mounted; the Director and its Mergers; the
// fixed-disk Migrator; the Migrator threads; the Comptroller) from a
// registry imported with tqreg: the fixed-disk compartments Primary on E:
// and Secondary on F:, each drive with a quota, the sets Primary (level 0)
// and Secondary (level 1) of the accounts Belvorane and Default, the INS
// agents installed. A case acts as a client through the migrants of the one
// object cache and checks files, rows, ledgers and the statistics pipe.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine_client.h"
#include "hsm_words.h"
#include "hss/account.h"
#include "hss/comptroller.h"
#include "hss/hssinit.h"
#include "hss/insagent.h"
#include "hss/mednt.h"
#include "hss/migrant.h"
#include "hss/migrator.h"
#include "hss/ocache.h"
#include "hss/volset.h"
#include "hss/volume.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "support/program_runner.h"
#include "support/qe_database.h"
#include "tqmisc/llist.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstats.h"
#include "tqqe/cprop.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qesearch.h"
#include "tqqe/qesql.h"
#include "volset_reports.h"

constexpr char kEngineServiceKey[] =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tessard";
constexpr char kEnginePlatformKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tessard\\Platform";

// What a case changes of the engine's registry before start-up.
struct EngineConfig {
    ULONGLONG primaryQuota = 64ull << 20;
    ULONGLONG secondaryQuota = 256ull << 20;
    // Values of the level-0 key of both accounts ("DuplicateCreate" ...).
    std::string level0Values = "\"DuplicateCreate\"=\"OnClean\"\r\n";
    // Values of HSM\Volsets\Primary\Budget ("LimitStart" ...), none when empty.
    std::string primaryBudget;
    // Values of the HSM key (MaxPassports ...) and of Tuning.
    std::string hsmValues;
    std::string tuningValues;
};

inline std::string EngineSection(const char* root, const std::string& path,
                                 const std::string& values) {
    return "[" + std::string(root) + (path.empty() ? "" : "\\" + path) + "]\r\n" + values + "\r\n";
}

inline std::string EngineRegistry(const EngineConfig& c) {
    const char* s = kEngineServiceKey;
    // "\BVServer" and the closing zeros, as a REG_MULTI_SZ.
    const std::string root = "hex(7):5c,42,56,53,65,72,76,65,72,00,00";
    std::string text =
        EngineSection(s, "HSM", "\"AutoFormat\"=\"Enabled\"\r\n" + c.hsmValues) +
        EngineSection(s, "Tuning", c.tuningValues) +
        EngineSection(s, "HSM\\Volsets\\Primary", "\"VolCfgDir\"=\"\\\\\"\r\n") +
        EngineSection(s, "HSM\\Volsets\\Secondary", "\"VolCfgDir\"=\"\\\\\"\r\n") +
        EngineSection(s, "HSM\\Compartments\\Primary", "\"Type\"=\"FixedDisk\"\r\n") +
        EngineSection(s, "HSM\\Compartments\\Primary\\Drives", "\"E:\"=" + root + "\r\n") +
        EngineSection(s, "HSM\\Compartments\\Secondary", "\"Type\"=\"FixedDisk\"\r\n") +
        EngineSection(s, "HSM\\Compartments\\Secondary\\Drives", "\"F:\"=" + root + "\r\n") +
        EngineSection(s, "HSM\\Accounts", "\"DefaultAccount\"=\"Default\"\r\n");
    if (!c.primaryBudget.empty())
        text += EngineSection(s, "HSM\\Volsets\\Primary\\Budget", c.primaryBudget);
    const char* accounts[][2] = {{"Belvorane", "00000000"}, {"Default", "00000001"}};
    for (auto& a : accounts) {
        const std::string key = std::string("HSM\\Accounts\\") + a[0];
        text += EngineSection(s, key, std::string("\"ID\"=dword:") + a[1] + "\r\n");
        text += EngineSection(
            s, key + "\\Level0",
            "\"Compartment\"=\"Primary\"\r\n\"Volset\"=\"Primary\"\r\n" + c.level0Values);
        text += EngineSection(s, key + "\\Level1",
                              "\"Compartment\"=\"Secondary\"\r\n\"Volset\"=\"Secondary\"\r\n"
                              "\"DuplicateCreate\"=\"OnFault\"\r\n");
    }
    text += EngineSection(kEnginePlatformKey, "DriveQuota",
                          "\"E:\"=\"" + std::to_string(c.primaryQuota) + "\"\r\n\"F:\"=\"" +
                              std::to_string(c.secondaryQuota) + "\"\r\n");
    return text;
}

// Polls the condition every 10 ms until it holds or the time is up.
inline bool WaitFor(const std::function<bool()>& done, int seconds = 30) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The document's copy rows.
inline std::vector<ImmigrantRow> Rows(const Uuid& id) {
    ImmigrantRow rows[MIGRANT_COPIES];
    DWORD n = MIGRANT_COPIES;
    EXPECT_EQ(Migrant::ReadImmigrantRows(id, &n, rows), 0);
    return std::vector<ImmigrantRow>(rows, rows + n);
}
inline const ImmigrantRow* RowOn(const std::vector<ImmigrantRow>& rows, Volume* v) {
    for (const ImmigrantRow& r : rows)
        if (std::string(r.volumeName) == v->GetName()) return &r;
    return nullptr;
}

class EngineTestBase : public BackendDatabaseTest {
  protected:
    // Imports the registry, makes the drives' folders and the database and
    // brings the storage manager up to every level. False when the case
    // cannot go on (skipped or failed).
    bool StartEngine(const char* stem, const EngineConfig& config) {
        return PrepareEngine(stem, config) && BringUp();
    }
    // The database, the registry and the drives' folders, for this process
    // or a child's.
    bool PrepareEngine(const char* stem, const EngineConfig& config) {
        SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
        reports_ = std::make_unique<ReportCapture>(home_);
        if (!MakeEngineDatabase(stem)) return false;
        Settings::Database::UseTransactions.SetText("yes");
        Settings::Tuning::HSMFileTimeResolution.SetNumber(100000);
        if (!ImportEngineRegistry(EngineRegistry(config))) return false;
        for (const char* d : {"drives/E/BVServer", "drives/F/BVServer"})
            std::filesystem::create_directories(home_ / d);
        if (qeConnect(nullptr, nullptr, TRUE) != 0) {
            ADD_FAILURE() << "no database connection";
            return false;
        }
        return true;
    }
    // The storage manager of this process, up to every level.
    bool BringUp() {
        if (!StartStatisticsPipe()) {
            ADD_FAILURE() << "no statistics pipe";
            return false;
        }
        const LONG status = EngineStartUp();
        if (status != 0) {
            ADD_FAILURE() << "hssInit " << status;
            return false;
        }
        // The Comptroller's restart work, then its loop.
        if (!WaitFor([] { return GetComptroller() && GetComptroller()->IsRunning(); })) {
            ADD_FAILURE() << "the Comptroller never ran";
            return false;
        }
        primary_ = FindVolumeSet("Primary");
        secondary_ = FindVolumeSet("Secondary");
        e_ = OnlyVolume(primary_);
        f_ = OnlyVolume(secondary_);
        if (!e_ || !f_) {
            ADD_FAILURE() << "the fixed disks made no volumes";
            return false;
        }
        started_ = true;
        return true;
    }

    bool ImportEngineRegistry(const std::string& sections) {
        const std::string file = home_ / "engine.reg";
        FILE* f = std::fopen(file.c_str(), "wb");
        if (!f) return false;
        const std::string text = "REGEDIT4\r\n\r\n" + sections;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        ProgramResult r = RunProgram("tqreg", {"import", file});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        return r.exitCode == 0;
    }

    void TearDown() override {
        // The engine's threads never stop on their own: the final flush, then
        // the threads ended, before the database goes.
        if (HasFailure() && reports_) {
            const std::vector<std::string> texts = reports_->Texts();
            const size_t from = texts.size() > 60 ? texts.size() - 60 : 0;
            for (size_t i = from; i < texts.size(); ++i)
                std::fprintf(stderr, "trace: %s\n", texts[i].c_str());
        }
        if (started_) {
            EXPECT_EQ(hssShutdown(TRUE), 0);
        }
        BackendDatabaseTest::TearDown();
    }

    static MediaNT* OnlyVolume(VolumeSet* set) {
        if (!set) return nullptr;
        llist& list = VolumeList();
        CriticalSectionGuard hold(list.LockSection());
        for (llistNode* n = list.First(); n; n = n->Next()) {
            auto* v = static_cast<Volume*>(n->GetElement(&list));
            if (v->GetVolumeSet() == set) return dynamic_cast<MediaNT*>(v);
        }
        return nullptr;
    }

    // ---- The client's side ------------------------------------------------

    using Held = EngineHeld;
    static Uuid DocumentId(DWORD n) { return EngineDocumentId(n); }
    static std::string Content(DWORD n, size_t bytes, int version = 0) {
        return EngineContent(n, bytes, version);
    }
    static LONG Store(const Uuid& id, const std::string& img, bool rewrite = false) {
        return EngineStore(id, img, rewrite);
    }

    // A client's read of the IMG stream from level 0: 0, or the Begin's
    // failure (12552/12553 when the document is not online).
    static LONG Fetch(const Uuid& id, std::string* bytes) {
        Held m(id);
        if (!m.m) return HSM_ERROR_NO_MEMORY;
        if (LONG s = m->Initialize(nullptr, FALSE)) return s;
        FILETIME token{};
        if (LONG s = m->Begin(IntentRead, &token, nullptr, MIGRANT_CLIENT_WAIT_MS)) return s;
        FILETIME t{};
        std::string path;
        LONG s = m->OpenStream("IMG", STREAM_MODE_READ, &t, &path, 0);
        if (s == 0) {
            bytes->clear();
            HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h == INVALID_HANDLE_VALUE) {
                s = static_cast<LONG>(GetLastError());
            } else {
                char buffer[65536];
                DWORD got = 0;
                while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got != 0)
                    bytes->append(buffer, got);
                CloseHandle(h);
            }
            const LONG closed = m->CloseStream("IMG", STREAM_MODE_READ, &t, 0);
            if (s == 0) s = closed;
        }
        if (s != 0) {
            m->Abort(IntentRead, &token, nullptr, TRUE);
            return s;
        }
        return m->Commit(IntentRead, &token, nullptr);
    }

    // ---- What a case checks ------------------------------------------------

    // The number of rows of a table matching a criteria table.
    static DWORD CountRows(const char* criteria, const char* column) {
        CQString c(criteria);
        CQString out(column);
        out += "\r\n";
        CSearchQuery search;
        DWORD n = 0;
        const DWORD status = qeCatch([&] {
            if (DWORD begun = search.SearchBegin(c.GetText(), out.GetText(), 0x7FFFFFFF))
                return begun;
            while (search.GetNextRow()) ++n;
            return DWORD{0};
        });
        search.ReleaseConnections();
        EXPECT_EQ(status, 0u) << criteria;
        return n;
    }

    // Every immigrant row of the database.
    static std::vector<ImmigrantRow> AllRows() {
        std::vector<ImmigrantRow> rows;
        CQString criteria("immigrantShortName\r\n]0\r\n");
        CQString output(IMMIGRANT_ROW_COLUMNS);
        output += "\r\n";
        CSearchQuery search;
        const DWORD status = qeCatch([&] {
            if (DWORD begun = search.SearchBegin(criteria.GetText(), output.GetText(), -1))
                return begun;
            while (search.GetNextRow()) {
                ImmigrantRow row;
                DecodeImmigrantRow(search.Output().GetRowBuffer(), &row);
                rows.push_back(row);
            }
            return DWORD{0};
        });
        search.ReleaseConnections();
        EXPECT_EQ(status, 0u);
        return rows;
    }
    // The document's row in the document table: 1, or 0 once it is gone.
    static DWORD DocumentRows(const Uuid& id) {
        CQString criteria("uniqueID\r\n=");
        qeAppendHex(id.bytes, sizeof id.bytes, criteria, false, QeDialect::SqlServer);
        criteria += "\r\n";
        return CountRows(criteria.GetText(), "uniqueID");
    }
    // Passport rows in a state ("=1").
    static DWORD PassportRowsIn(const char* state) {
        return CountRows((std::string("passportState\r\n") + state + "\r\n").c_str(),
                         "passportState");
    }
    // Each row's two stream files are on its volume, and every stream file
    // of both drives belongs to a row: "" or what does not match.
    std::string RowsMatchFiles() const {
        std::string out;
        size_t files = 0;
        for (const ImmigrantRow& r : AllRows())
            for (const char* stream : {"IMG", "BVK"}) {
                if (FileOf(r, stream).empty())
                    out += std::string("no ") + stream + " file for row " +
                           ShortNameToHex(r.shortName) + " on " + r.volumeName + "; ";
                else
                    ++files;
            }
        const size_t onDisk = FilesOn("E") + FilesOn("F");
        if (onDisk != files)
            out += std::to_string(onDisk) + " files for " + std::to_string(files) + " row files";
        return out;
    }

    // The Linux path of a copy's stream file from its row.
    std::string FileOf(const ImmigrantRow& row, const char* stream) const {
        const char* drive = std::string(row.volumeName) == e_->GetName() ? "E" : "F";
        const std::string name = ShortNameToHex(row.shortName);
        std::string found;
        const std::string docs = home_ / (std::string("drives/") + drive + "/BVServer/DOCS");
        if (!std::filesystem::exists(docs)) return found;
        for (auto& e : std::filesystem::recursive_directory_iterator(docs))
            if (e.is_regular_file() && e.path().filename() == name + "." + stream)
                found = e.path().string();
        return found;
    }
    // The stream files below a drive's DOCS folder.
    size_t FilesOn(const char* drive) const {
        size_t n = 0;
        const std::string docs = home_ / (std::string("drives/") + drive + "/BVServer/DOCS");
        if (!std::filesystem::exists(docs)) return 0;
        for (auto& e : std::filesystem::recursive_directory_iterator(docs))
            n += e.is_regular_file() ? 1 : 0;
        return n;
    }
    static bool SameFile(const std::string& a, const std::string& b) {
        ProgramResult r = RunPeer("cmp", {a, b});
        return r.exitCode == 0;
    }
    static long long MtimeNs(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return -1;
        return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000ll + st.st_mtim.tv_nsec;
    }
    static SpaceRecord Counts(Ledger* l) {
        SpaceRecord r;
        l->GetCounts(&r);
        return r;
    }

    std::unique_ptr<ReportCapture> reports_;
    VolumeSet* primary_ = nullptr;
    VolumeSet* secondary_ = nullptr;
    MediaNT* e_ = nullptr;
    MediaNT* f_ = nullptr;
    bool started_ = false;
};
