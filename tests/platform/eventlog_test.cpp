/*
 * Writes records through the Windows event log calls and checks the file they end up in,
 * eventlog/Application.jsonl below the home. Decode hands that file to Python, so the lines are
 * judged by a JSON parser independent of the writer. The tests cover escaping and encoding, which
 * servers a source may be opened on, and appends from several processes at once.
 */
#include "platform/eventlog.h"

#include <fstream>
#include <sstream>

#include "platform/errors.h"
#include "platform/home.h"
#include "platform/process.h"
#include "support/test_home.h"

namespace {

class EventLogTest : public HomeTest {
  protected:
    // Runs Python's JSON parser over the event log, one record per line, and
    // returns what the script prints.
    std::string Decode(const std::string& script) {
        const std::string out = home_ / "decoded";
        SpawnOptions options;
        options.stdout_path = out;
        options.stderr_to_stdout = true;
        // The caller's script runs after a prelude that loads one record per line into recs. A
        // line that is not whole JSON makes Python raise, and the traceback lands in the compared
        // output because stderr goes to the same file.
        HANDLE p = SpawnProcess(
            {"/usr/bin/python3", "-c",
             "import json,sys\nrecs=[json.loads(l) for l in open(sys.argv[1],encoding='utf-8')]\n" +
                 script,
             home_ / "eventlog/Application.jsonl"},
            options);
        if (!p) return "spawn failed";
        WaitForProcess(p, INFINITE);
        CloseHandle(p);
        std::ifstream in(out);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(EventLogTest, RecordsAreJsonLines) {
    HANDLE es = RegisterEventSourceA(nullptr, "Tessard");
    ASSERT_NE(es, nullptr);
    LPCSTR one[] = {"Volume \"A\" failed\n\tat C:\\BVServer"};
    ASSERT_TRUE(ReportEventA(es, EVENTLOG_ERROR_TYPE, 0, 0xC0001001u, nullptr, 1, 0, one, nullptr));
    // A lone 0xE9 is not valid UTF-8, so the first string has to be converted while the second
    // must pass unchanged.
    LPCSTR two[] = {"caf\xe9", "\xc3\xa9t\xc3\xa9"};  // Latin-1, then UTF-8
    const unsigned char data[] = {0x01, 0xAB};
    ASSERT_TRUE(ReportEventA(es, EVENTLOG_INFORMATION_TYPE, 3, 42, nullptr, 2, sizeof data, two,
                             const_cast<unsigned char*>(data)));
    ASSERT_TRUE(DeregisterEventSource(es));
    // The handle's value is still at hand but its source is closed, so the report must fail.
    EXPECT_FALSE(ReportEventA(es, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    EXPECT_EQ(Decode("for r in recs: print(r['source'], r['type'], r['category'], hex(r['id']), "
                     "r['strings'], r.get('data'), r['time'][-1])"),
              "Tessard 1 0 0xc0001001 ['Volume \"A\" failed\\n\\tat C:\\\\BVServer'] None Z\n"
              "Tessard 4 3 0x2a ['café', 'été'] 01ab Z\n");
}

TEST_F(EventLogTest, RemoteServersAreRefused) {
    EXPECT_EQ(RegisterEventSourceA("\\\\SOMEWHERE-ELSE", "Tessard"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
    // The machine's own name after two backslashes counts as local.
    HANDLE es = RegisterEventSourceA(("\\\\" + ComputerName()).c_str(), "Tessard");
    EXPECT_NE(es, nullptr);
    DeregisterEventSource(es);
    EXPECT_EQ(RegisterEventSourceA(nullptr, ""), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(EventLogTest, AppendsFromManyProcessesNeverInterleave) {
    constexpr int kChildren = 4, kEach = 100, kSize = 9000;
    std::vector<HANDLE> children;
    for (int i = 0; i < kChildren; ++i) {
        HANDLE p = SpawnProcess(
            {ProgramPath("tqchild"), "events", std::to_string(kEach), std::to_string(kSize)});
        ASSERT_NE(p, nullptr);
        children.push_back(p);
    }
    for (HANDLE p : children) {
        ASSERT_EQ(WaitForProcess(p, INFINITE), WAIT_OBJECT_0);
        DWORD code;
        GetExitCodeProcess(p, &code);
        EXPECT_EQ(code, 0u);
        CloseHandle(p);
    }
    // The log must hold 4 x 100 = 400 records, with 400 distinct pairs of pid and text and 9000
    // characters after each colon. A lost, doubled or cut record changes one of the three printed
    // values or fails to parse.
    EXPECT_EQ(
        Decode("print(len(recs), len(set((r['pid'], r['strings'][0]) for r in recs)), "
               "all(len(r['strings'][0].split(':')[1]) == " +
               std::to_string(kSize) + " for r in recs))"),
        std::to_string(kChildren * kEach) + " " + std::to_string(kChildren * kEach) + " True\n");
}

}  // namespace
