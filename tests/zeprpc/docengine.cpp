/*
 * Builds a one-volume storage engine on a disk directory, runs a document server over it for
 * tests, and gives them logon, store and fetch helpers. The engine's constructor fills shared
 * state (migrant factory, compartment directory, accounts, volume list) and its destructor empties
 * it, so two engines must not overlap. SetUp installs the server, builds the engine and only then
 * starts the server; TearDown stops the server before the engine goes.
 */
#include "docengine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "hss/migrant.h"
#include "platform/crt.h"
#include "support/test_home.h"
#include "tqmisc/llist.h"
#include "tqmisc/regkey.h"
#include "tqmisc/root.h"
#include "tqmisc/settings.h"
#include "zepserver.h"

// The compartment of the fixed disks every account level names.
class DocumentEngine::Directory : public CompartmentDirectory {
  public:
    class Primary : public AccountCompartment {
      public:
        const char* GetName() override { return "Primary"; }
        DWORD GetType() override { return 1; }
        bool AllDrivesDisabled() override { return false; }
        LONG AddAccountVolset(Account*, VolumeSet*) override { return 0; }
    };
    // The match ignores case; any other name gets null.
    AccountCompartment* Find(const char* name) override {
        return _stricmp(name, "Primary") == 0 ? &primary_ : nullptr;
    }
    AccountCompartment* Of(Compartment*) override { return nullptr; }

  private:
    Primary primary_;
};

DocumentEngine::DocumentEngine()
    : directory_(std::make_unique<Directory>()), set_(std::make_unique<VolumeSet>("Primary")) {
    SetMigrantFactory(MakeMigrant);
    cache_ = std::make_unique<OCache>(64, 0);
    SetCompartmentDirectory(directory_.get());
    // The settings have to be in place before LoadAccounts below: account Default with ID 1, whose
    // Level0 names both the compartment and the volume set.
    RegKey account(&Settings::AccountsKey, "Default");
    RegValue(&account, "ID", REG_DWORD, 0).SetNumber(1);
    RegKey level(&account, "Level0");
    RegValue(&level, "Compartment", REG_SZ).SetText("Primary");
    RegValue(&level, "Volset", REG_SZ).SetText("Primary");
    Settings::Accounts::DefaultAccount.SetText("Default");
    EXPECT_EQ(LoadAccounts(), 0);

    root_ = TessardHome() + "/drives/E/BVServer";
    std::filesystem::create_directories(root_ + "/DOCS");
    std::filesystem::create_directories(root_ + "/MODDOCS");
    VolumeConfig r;
    SetVolumeConfigText(r.volumeName, sizeof r.volumeName, "VOL001");
    SetVolumeConfigText(r.volsetName, sizeof r.volsetName, "Primary");
    SetVolumeConfigText(r.rootFolder, sizeof r.rootFolder, "\\BVServer");
    r.stamp = r.stampCopy = 0x01D9000000000000ull;
    r.space.deleted = uquad::FromQuad(1ull << 30);
    r.space.maxCreates = r.space.maxAllowed = uquad::FromQuad(1ull << 30);
    std::vector<BYTE> bytes(VOLCFG_BYTES);
    EncodeVolumeConfig(r, bytes.data());
    // The temporary stream closes at the end of this statement, so the whole record is on disk
    // before ReadConfig runs.
    std::ofstream(root_ + "/BVTQVOL.CFG", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    volume_ = new MediaNT("VOL001", set_.get(), SpaceRecord{}, VOLCFG_NO_IMAGE, FILETIME{}, TRUE);
    volume_->SetRootFolder("\\BVServer");
    volume_->SetSerialNumber(drive_.serialNumber);
    volume_->SetClusterSize(drive_.clusterSize);
    drive_.SetVolume(volume_);
    BOOL invalid = TRUE;
    EXPECT_EQ(volume_->ReadConfig(FALSE, &invalid, FALSE), 0);
    // The volume was built with an empty SpaceRecord, so the ledger is given the same figures that
    // went into the file.
    volume_->GetLedger()->Add(r.space, FALSE);
    volume_->SetState(VOLUME_STATE_MOUNTED, &drive_);
    EXPECT_EQ(set_->AddVolume(volume_, TRUE), 0);
}

DocumentEngine::~DocumentEngine() {
    // The migrants go first: their copies name the volume.
    cache_->Flush(TRUE);
    cache_.reset();
    SetMigrantFactory(nullptr);
    // The volume leaves the set and the volume list before it is deleted, so neither keeps a
    // dangling pointer.
    set_->RemoveMember(volume_);
    VolumeList().Remove(static_cast<::root*>(volume_));
    SettleVolume(volume_);
    drive_.SetVolume(nullptr);
    volume_->ForgetRowChanges();
    delete volume_;
    // Each pass takes the first account afresh; the loop relies on an Account leaving the list
    // when it is deleted.
    while (AccountList().GetCount() != 0)
        delete static_cast<Account*>(AccountList().First()->GetElement());
    SetDefaultAccountHook(nullptr);
    // directory_ is freed only after this body ends, so the shared pointer to it is cleared here.
    SetCompartmentDirectory(nullptr);
    set_.reset();
}

void DocumentServerTest::SetUp() {
    ASSERT_TRUE(server_.Install());
    engine_ = std::make_unique<DocumentEngine>();
    ASSERT_TRUE(server_.Start());
}

void DocumentServerBackendTest::SetUp() {
    // The skip returns from this function alone, before the server or engine exists; a derived
    // SetUp must test IsSkipped itself.
    if (GetParam() == Backend::Postgres && PgClusterConnInfo().empty())
        GTEST_SKIP() << "no PostgreSQL cluster in this run";
    server_.installed().UseBackend(GetParam());
    DocumentServerTest::SetUp();
}

// gtest calls this even after a skipped or failed SetUp, when engine_ may still be null; reset
// then does nothing.
void DocumentServerTest::TearDown() {
    server_.Stop();
    engine_.reset();
}

namespace {
DocClient Logon(std::unique_ptr<ZepClient> client) {
    DocClient c;
    c.client = std::move(client);
    EXPECT_NE(c.client, nullptr);
    // A failed EXPECT does not stop the test, so the pointer is tested again before use.
    if (c.client) {
        EXPECT_EQ(ZepLogon(*c.client, ZEP_CLIENT_VERSION, "tester", &c.session), 0);
    }
    return c;
}
}  // namespace

DocClient DocumentServerTest::Pipe() {
    return Logon(server_.installed().Pipe());
}

DocClient DocumentServerTest::Tcp() {
    return Logon(server_.installed().Tcp());
}

std::string DocumentServerTest::Store(DocClient& c, const std::string& bytes, ZepAsk ask,
                                      const std::string& thumbnail) {
    // The counter outlives the single test, so names run store1.img, store2.img and on without
    // repeating in one process.
    static int n = 0;
    std::string path = Path("store" + std::to_string(++n) + ".img");
    std::ofstream(path, std::ios::binary) << bytes;
    std::string id;
    ZepTransferResult result;
    LONG s = ZepStoreFile(*c.client, c.session, path, NewDocumentText("Letter"), thumbnail, ask,
                          &id, &result);
    EXPECT_EQ(s, 0) << "store over " << static_cast<int>(ask);
    return id;
}

std::string DocumentServerTest::Fetch(DocClient& c, const std::string& id, ZepAsk ask,
                                      ZepTransferResult* result, LONG* status) {
    static int n = 0;
    std::string path = Path("fetch" + std::to_string(++n) + ".img");
    ZepTransferResult local;
    LONG s = ZepFetchFile(*c.client, c.session, id, path, ask, nullptr, result ? result : &local);
    // A caller that passes status judges the failure itself; otherwise any nonzero result fails
    // the test. The file's content is returned either way.
    if (status)
        *status = s;
    else
        EXPECT_EQ(s, 0) << "fetch over " << static_cast<int>(ask);
    return Slurp(path);
}

// The same size and seed give the same bytes, so a test can rebuild what it stored. Unsigned
// arithmetic wraps by definition. With seed 0, x starts at 1, becomes 0x41C67EA6, and the first
// byte is 0xC6.
std::string Pattern(size_t size, unsigned seed) {
    std::string out(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are used because the low bits of such a generator repeat after short
        // periods.
        out[i] = static_cast<char>(x >> 16);
    }
    return out;
}

// A header row and a value row, split by a carriage return, with tabs between columns. The name is
// not escaped, so a tab or carriage return in it would shift the columns.
std::string NewDocumentText(const std::string& name) {
    return "documentName\tclass\r" + name + "\t1";
}
