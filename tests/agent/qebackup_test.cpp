// ctest-labels: peer
// ctest-fixtures: pgcluster
#include "agent/qebackup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "agent/tqbureau.h"
#include "platform/dblib.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "support/qe_database.h"
#include "support/test_home.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstring.h"

namespace {

class BackupSpecTest : public HomeTest {};

// A request is a header line and a value line, cells parted by tabs. The good cases show both
// ends: flag 6 turns on append and unload, and a request without the Flag column leaves both off.
TEST_F(BackupSpecTest, RequestIsReadAndChecked) {
    struct Case {
        const char* name;
        const char* request;
        DWORD status;
        // Compared only where the status is 0, so the values in the refused cases have no effect.
        bool append, unload;
    } cases[] = {
        {"append and unload", "backupDB_device\tFlag\r\ntape1\t6\r\n", 0, true, true},
        {"no flag", "backupDB_device\r\ndisk_2\r\n", 0, false, false},
        {"unknown flag bit", "backupDB_device\tFlag\r\ntape1\t1\r\n", TQ_ERROR_BAD_FLAG, false,
         false},
        {"no device", "Flag\r\n2\r\n", HSM_ERROR_GENERAL, true, false},
        {"empty device", "backupDB_device\r\n\r\n", HSM_ERROR_GENERAL, false, false},
        {"path as device", "backupDB_device\r\n../etc/x\r\n", HSM_ERROR_GENERAL, false, false},
        {"quote in device", "backupDB_device\r\nd'1\r\n", HSM_ERROR_GENERAL, false, false},
    };
    for (const Case& c : cases) {
        BackupDBAgent agent;
        // Gives the agent its row 1, where the Status checked below is kept.
        ASSERT_EQ(agent.WriteRow("ADMIN"), 0u);
        DWORD mode = 0;
        EXPECT_EQ(agent.SetSpec(c.request, mode), c.status) << c.name;
        // Holds for refused requests too: the run mode is chosen whether or not the request is
        // accepted.
        EXPECT_EQ(mode, AGENT_RUN_OWN_THREAD) << c.name;
        EXPECT_EQ(agent.GetNumberProperty("Status", 1), static_cast<LONG>(c.status)) << c.name;
        if (c.status == 0) {
            EXPECT_EQ(agent.Append(), c.append) << c.name;
            EXPECT_EQ(agent.Unload(), c.unload) << c.name;
        }
    }
    // An exact match, so the stop bit is absent: a backup offers removal but no stop.
    EXPECT_EQ(BackupDBAgent().GetCanDo(), AGENT_CAN_REMOVE);
    EXPECT_EQ(BackupDBAgent().GetType(), AGENT_TYPE_BACKUP_DB);
}

// The devices are added with a name and a path only, so the kind in the last column is worked out
// from those: /dev/nst0 is listed as tape, the .dmp file as disk. Flag selects kinds here, so the
// value 1 that a backup request refuses is valid in a listing, and an empty request lists both.
TEST_F(BackupSpecTest, DeviceListingFiltersByKind) {
    ASSERT_EQ(DbAddBackupDevice("disk1", "/var/backup/disk1.dmp"), ERROR_SUCCESS);
    ASSERT_EQ(DbAddBackupDevice("tape1", "/dev/nst0"), ERROR_SUCCESS);
    struct Case {
        const char* request;
        std::string rows;
    } cases[] = {
        {"Flag\r\n2\r\n", "disk1\t/var/backup/disk1.dmp\tdisk\r\n"},
        {"Flag\r\n1\r\n", "tape1\t/dev/nst0\ttape\r\n"},
        {"Flag\r\n4\r\n", ""},
        {"", "disk1\t/var/backup/disk1.dmp\tdisk\r\ntape1\t/dev/nst0\ttape\r\n"},
    };
    for (const Case& c : cases) {
        // The old text shows that the listing replaces what the string held and does not append to
        // it.
        CQString text("old");
        ASSERT_EQ(qeListBackupDevices(c.request, text), 0u);
        // The header line is expected even when no device matches, as with flag 4.
        EXPECT_EQ(std::string(text.GetText()), "device\tphyname\ttype\r\n" + c.rows) << c.request;
    }
}

class BackupRun : public BackendDatabaseTest {
  protected:
    void SetUp() override {
        OpenServiceInstance("Tessard");
        // When the database cannot be made, SetUp ends before the agent type is registered.
        if (!MakeDatabase("backup",
                          "CREATE TABLE t (id INTEGER);\n"
                          "INSERT INTO t VALUES (7);\n"
                          "CREATE TABLE service (currentVersion TEXT);\n"
                          "INSERT INTO service VALUES ('2.00')"))
            return;
        qeRegisterBackupAgent();
    }
    // Runs a backup agent through the bureau to its end.
    Agent* Run(const char* device) {
        // The caller gets a reference it must give up with Release, or null when Create made no
        // agent. The checks are EXPECT because gtest's ASSERT macros return without a value and
        // need a void function.
        Agent* agent = nullptr;
        EXPECT_EQ(bureau_.Create(AGENT_TYPE_BACKUP_DB, agent, "ADMIN"), 0u);
        if (agent == nullptr) return nullptr;
        DWORD mode = 0;
        std::string request = std::string("backupDB_device\r\n") + device + "\r\n";
        EXPECT_EQ(agent->SetSpec(request.c_str(), mode), 0u);
        // SetSpec chose a thread of the agent's own, so Start returns while the backup still runs
        // and the loop has to wait for its end.
        EXPECT_EQ(agent->Start(mode), 0u);
        while (!agent->IsFinished()) Sleep(1);
        return agent;
    }
    std::string Messages(Agent* agent) {
        std::string out;
        // Rows count from 1 and the first one without a message ends the list. An empty cell reads
        // as null as well, so a blank message would cut the result short there.
        for (DWORD row = 1;; ++row) {
            const char* m = agent->Properties().GetValue("Message", row);
            if (m == nullptr) return out;
            out += std::string(m) + "\n";
        }
    }

    AgentBureau bureau_;
};

TEST_P(BackupRun, DumpsToTheDeviceAndTheToolAcceptsIt) {
    const std::string path = home_ / "nightly.dmp";
    ASSERT_EQ(DbAddBackupDevice("nightly", path), ERROR_SUCCESS);
    Agent* agent = Run("nightly");
    ASSERT_NE(agent, nullptr);
    std::string messages = Messages(agent);
    EXPECT_EQ(agent->GetState(), AGENT_DONE) << messages;
    EXPECT_EQ(agent->GetNumberProperty("Status", 1), 0);
    EXPECT_EQ(messages.find("DBCC execution completed"), std::string::npos) << "noise is left out";
    EXPECT_NE(messages.find("dumped to nightly"), std::string::npos) << messages;

    SpawnOptions options;
    options.stdout_path = home_ / "tool.log";
    options.stderr_to_stdout = true;
    // The dump is judged by the backend's own tool: the SQLite dump must open as a database, and
    // the PostgreSQL dump must be an archive whose contents pg_restore can list, which needs no
    // server.
    std::vector<std::string> tool =
        GetParam() == Backend::Sqlite
            ? std::vector<std::string>{"sqlite3", path, "pragma integrity_check"}
            : std::vector<std::string>{"pg_restore", "--list", path};
    HANDLE process = SpawnProcess(tool, options);
    ASSERT_NE(process, nullptr);
    WaitForProcess(process, INFINITE);
    // Starts as a failure, so an exit code that could not be fetched does not pass for success.
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    std::stringstream out;
    out << std::ifstream(home_ / "tool.log").rdbuf();
    EXPECT_EQ(code, 0u) << out.str();
    agent->Release();
}

TEST_P(BackupRun, MissingDeviceOrDatabaseFails) {
    // Run expects SetSpec and Start to succeed, so an unknown device is not noticed when the
    // request is read but only during the run, as a failed state and a message.
    Agent* agent = Run("nodevice");
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(agent->GetState(), AGENT_FAILED);
    EXPECT_EQ(agent->GetNumberProperty("Status", 1), static_cast<LONG>(HSM_ERROR_GENERAL));
    EXPECT_NE(Messages(agent).find("nodevice does not exist"), std::string::npos);
    agent->Release();

    // With the device now present the second run gets past the device lookup, so its failure comes
    // from the database name.
    ASSERT_EQ(DbAddBackupDevice("nightly", home_ / "nightly.dmp"), ERROR_SUCCESS);
    Settings::Database::Name.SetText("nosuchdb");
    agent = Run("nightly");
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(agent->GetState(), AGENT_FAILED) << Messages(agent);
    EXPECT_NE(Messages(agent).find("Dump of nosuchdb failed"), std::string::npos);
    agent->Release();
}

// Runs each BackupRun test once per backend, with BackendName supplying the suffix of the test's
// name.
INSTANTIATE_TEST_SUITE_P(Backends, BackupRun, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         BackendName);

}  // namespace
