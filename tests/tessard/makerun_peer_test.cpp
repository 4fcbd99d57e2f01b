// ctest-labels: peer
// ctest-lock: port1019
// make run end to end: the real server program on a fresh home as the run
// script prepares it (database, install, emulated jukebox, storage settings,
// changer host), documents stored and fetched with tessctl over each channel
// on the pipe and over TCP with an NTLM logon, then fetched again, byte for
// byte, after the server was stopped with Ctrl+C and started again; and
// documents copied to the emulated jukebox's cartridges by grooming, their
// disk copies groomed away, then recalled to disk by a fetch.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/program_runner.h"
#include "support/scm_supervisor.h"
#include "support/test_home.h"

namespace {

constexpr char kListening[] = "Listening for queries from clients.";

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Bytes that differ at every offset a block boundary could hide a fault at.
std::string Pattern(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return bytes;
}

struct Stored {
    std::vector<std::string> logon;
    std::string channel, id, bytes;
};

class MakeRunTest : public HomeTest {
  protected:
    void SetUp() override { ASSERT_TRUE(supervisor_.Start()); }

    // scripts/run as make run calls it; returns once the server listens
    // for the `start`-th time (bounded).
    bool Start(int start) {
        ChildOptions options;
        options.outFile = home_ / "run.out";
        options.errToOut = true;
        const std::string build = std::string(TESSARD_BIN_DIR) + "/..";
        server_ = ChildProcess(
            {"/bin/bash", std::string(TESSARD_SOURCE_DIR) + "/scripts/run", build}, options);
        if (!server_.Started()) return false;
        for (int i = 0; i < 600; ++i) {
            if (Count(Events(), kListening) >= static_cast<size_t>(start)) return true;
            if (server_.HasEnded()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "the server did not listen:\n" << Slurp(home_ / "run.out");
        return false;
    }
    // Ctrl+C; the server's exit code.
    int Stop() { return server_.Stop(SIGINT); }

    std::string Events() { return Slurp(home_ / "eventlog/Application.jsonl"); }

    // The copy rows of the volume set in the run's database.
    int CopiesIn(const char* set) {
        ProgramResult r = RunPeer(
            "sqlite3", {home_ / "db/BelvoraneImaging.db",
                        std::string("select count(*) from immigrant where volset='") + set + "'"});
        return r.exitCode == 0 ? std::atoi(r.out.c_str()) : -1;
    }
    // Polls until the condition holds (at most `seconds`).
    static bool Within(int seconds, const std::function<bool()>& done) {
        for (int i = 0; i < seconds * 10; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return done();
    }

    std::string File(const std::string& name, const std::string& bytes) {
        const std::string path = home_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // A column of the server's statistics table (-1 when unread).
    long Statistic(const std::string& column) {
        ProgramResult r = RunProgram("tessctl", {"stats"});
        if (r.exitCode != 0) return -1;
        auto cells = [](const std::string& row) {
            std::vector<std::string> out(1);
            for (char c : row) {
                if (c == '\t')
                    out.emplace_back();
                else if (c != '\r' && c != '\n')
                    out.back() += c;
            }
            return out;
        };
        const size_t eol = r.out.find('\n');
        if (eol == std::string::npos) return -1;
        const std::vector<std::string> names = cells(r.out.substr(0, eol));
        const std::vector<std::string> values = cells(r.out.substr(eol + 1));
        for (size_t i = 0; i < names.size() && i < values.size(); ++i)
            if (names[i] == column) return std::atol(values[i].c_str());
        return -1;
    }
    // Grooms `sizes` documents onto cartridges and their disk copies away
    // (two starts of the server; the second is left running). Their ids.
    std::vector<Stored> StoreOnCartridgesOnly(const std::vector<size_t>& sizes);

    ScmSupervisor supervisor_;
    ChildProcess server_;
};

TEST_F(MakeRunTest, DocumentsStoredAreFetchedBackByteEqualAlsoAfterARestart) {
    ASSERT_TRUE(Start(1));
    // TCP clients log on with NTLM as an account of this machine.
    const passwd* me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    ProgramResult pw = RunProgram("tqpasswd", {"set", me->pw_name}, "Run-and-Fetch-7\n");
    ASSERT_EQ(pw.exitCode, 0) << pw.err;
    const std::string secret = File("password", "Run-and-Fetch-7\n");
    const std::vector<std::string> pipe;
    const std::vector<std::string> tcp = {"--tcp",           "127.0.0.1", "--user",  me->pw_name,
                                          "--password-file", secret,      "--level", "6"};
    // Sizes around the 60000-byte block, and an empty document.
    const struct {
        const std::vector<std::string>* logon;
        const char* channel;
        size_t size;
    } cases[] = {
        {&pipe, "path", 130001}, {&pipe, "pipe", 60000}, {&pipe, "rpc", 120000},
        {&pipe, "rpc", 0},       {&tcp, "path", 1},      {&tcp, "rpc", 60001},
    };
    std::vector<Stored> stored;
    for (const auto& c : cases) {
        Stored s{*c.logon, c.channel, "", Pattern(c.size, static_cast<unsigned>(stored.size()))};
        std::vector<std::string> args = s.logon;
        args.insert(args.end(), {"--channel", s.channel, "put",
                                 File("in" + std::to_string(stored.size()), s.bytes), "Scan"});
        ProgramResult p = RunProgram("tessctl", args);
        ASSERT_EQ(p.exitCode, 0) << s.channel << " " << c.size << ": " << p.err;
        s.id = p.out.substr(0, p.out.find('\n'));
        ASSERT_EQ(s.id.size(), 36u) << p.out;
        stored.push_back(s);
    }
    // Each fetched over every channel, on the session kind that stored it.
    auto fetchAll = [&](const std::string& when) {
        int n = 0;
        for (const Stored& s : stored) {
            for (const char* channel : {"path", "pipe", "rpc"}) {
                const std::string out = home_ / ("out" + std::to_string(++n));
                std::vector<std::string> args = s.logon;
                args.insert(args.end(), {"--channel", channel, "get", s.id, out});
                ProgramResult g = RunProgram("tessctl", args);
                ASSERT_EQ(g.exitCode, 0)
                    << when << " " << s.id << " over " << channel << ": " << g.err;
                EXPECT_TRUE(Slurp(out) == s.bytes)
                    << when << " " << s.id << " over " << channel << ": " << Slurp(out).size()
                    << " of " << s.bytes.size() << " bytes";
            }
            ProgramResult props = RunProgram("tessctl", {"props", s.id});
            EXPECT_EQ(props.exitCode, 0) << props.err;
            EXPECT_NE(props.out.find("Scan"), std::string::npos) << props.out;
        }
    };
    fetchAll("before the restart");
    EXPECT_EQ(Stop(), 0) << Slurp(home_ / "run.out");

    ASSERT_TRUE(Start(2));
    fetchAll("after the restart");
    // A deleted document is gone for clients at once.
    ProgramResult d = RunProgram("tessctl", {"delete", stored[0].id});
    EXPECT_EQ(d.exitCode, 0) << d.err;
    ProgramResult g = RunProgram("tessctl", {"get", stored[0].id, home_ / "gone"});
    EXPECT_NE(g.exitCode, 0) << "fetched a deleted document";
    EXPECT_EQ(Stop(), 0) << Slurp(home_ / "run.out");
    // The second start found the home prepared and imported nothing again.
    const std::string run = Slurp(home_ / "run.out");
    EXPECT_EQ(Count(run, "storage settings imported"), 1u) << run;
}

std::vector<Stored> MakeRunTest::StoreOnCartridgesOnly(const std::vector<size_t>& sizes) {
    std::vector<Stored> stored;
    if (!Start(1)) return {};
    // The first start formats the blank cartridges into volumes of Optical;
    // a Clean before that finds no volume to copy to.
    EXPECT_TRUE(Within(120, [&] {
        return Events().find("Inventory of jukebox JB1 Completed") != std::string::npos;
    }));
    for (size_t size : sizes) {
        Stored s{{}, "path", "", Pattern(size, static_cast<unsigned>(stored.size() + 40))};
        ProgramResult p = RunProgram(
            "tessctl", {"put", File("cart" + std::to_string(stored.size()), s.bytes), "Scan"});
        EXPECT_EQ(p.exitCode, 0) << p.err;
        if (p.exitCode != 0) return {};
        s.id = p.out.substr(0, p.out.find('\n'));
        stored.push_back(s);
    }
    const int n = static_cast<int>(sizes.size());
    EXPECT_TRUE(Within(120, [&] { return CopiesIn("Optical") == n; }))
        << CopiesIn("Optical") << " copies on cartridges\n"
        << Events();
    EXPECT_EQ(CopiesIn("Primary"), n);
    EXPECT_NE(Events().find("Limit Grooming initiated for budget Primary"), std::string::npos);
    EXPECT_EQ(Stop(), 0) << Slurp(home_ / "run.out");

    // Free space always below the delete thresholds: the disk copies go.
    const std::string budget =
        "HKLM\\SYSTEM\\CurrentControlSet\\Services\\BelvoraneImaging\\HSM\\Volsets\\Primary\\Budge"
        "t";
    for (const char* value : {"DeleteStart", "DeleteEnd"}) {
        ProgramResult r = RunProgram("tqreg", {"add", budget, "/v", value, "/t", "REG_SZ", "/d",
                                               "4294967295,4294967295", "/f"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    if (!Start(2)) return {};
    EXPECT_TRUE(Within(120, [&] { return CopiesIn("Primary") == 0; }))
        << CopiesIn("Primary") << " disk copies left";
    EXPECT_EQ(CopiesIn("Optical"), n);
    if (::testing::Test::HasFailure()) return {};
    return stored;
}

// The run's defaults groom every stored document to a cartridge of the
// emulated jukebox (Limit grooming of Primary from its first byte, the
// Default account's level 1 on the set Optical) and keep the disk copy.
// With the budget's delete thresholds raised the next start grooms the
// disk copies away, and a fetch recalls each document from its cartridge,
// byte for byte.
TEST_F(MakeRunTest, DocumentsMigrateToCartridgesAndAreRecalledWhenRead) {
    const std::vector<Stored> stored = StoreOnCartridgesOnly({70001u, 1u, 250000u});
    ASSERT_EQ(stored.size(), 3u);
    int n = 0;
    for (const Stored& s : stored) {
        const std::string out = home_ / ("recalled" + std::to_string(++n));
        ProgramResult g = RunProgram("tessctl", {"get", s.id, out});
        ASSERT_EQ(g.exitCode, 0) << s.id << ": " << g.err;
        EXPECT_TRUE(Slurp(out) == s.bytes)
            << s.id << ": " << Slurp(out).size() << " of " << s.bytes.size() << " bytes";
    }
    EXPECT_EQ(Stop(), 0) << Slurp(home_ / "run.out");
}

// A call waiting for a recall whose client goes away: a fetch that waits
// (BeginGet in wait mode 1), a copy of the document and a lock of a queue
// entry naming it. Migration is switched off so the recall stays queued;
// the client is killed mid-wait and the call must end at once (the calls in
// progress fall back) with nothing of it left held: a second client then
// waits on the same lock rather than finding it taken, and once migration
// is on again every one of them succeeds.
TEST_F(MakeRunTest, CallsWaitingForARecallEndWhenTheirClientGoesAway) {
    const std::vector<Stored> stored = StoreOnCartridgesOnly({70001u});
    ASSERT_EQ(stored.size(), 1u);
    const Stored& doc = stored[0];
    auto tessctl = [&](const std::vector<std::string>& args) {
        ProgramResult r = RunProgram("tessctl", args);
        EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
        return r.out.substr(0, r.out.find('\n'));
    };
    // Off: recalls wait in their queue; new objects stay on disk.
    tessctl({"admin", "16"});
    const std::string folder = tessctl({"mkfolder", "0", "Copies"});
    const std::string queue = tessctl({"mkqueue", "0", "Work"});
    const std::string entry = tessctl({"enqueue", queue, doc.id});
    ASSERT_FALSE(::testing::Test::HasFailure());

    const long idle = Statistic("CurConn");
    ASSERT_GE(idle, 0);
    auto waiting = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {std::string(TESSARD_BIN_DIR) + "/tessctl"};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildOptions options;
        options.outFile = home_ / "waiting.out";
        options.errToOut = true;
        return ChildProcess(argv, options);
    };
    const struct {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"fetch", {"get", doc.id, home_ / "never"}},
        {"copy", {"copy", doc.id, folder, "0"}},
        {"lock", {"lock-next", queue}},
    };
    for (const auto& c : cases) {
        ChildProcess client = waiting(c.args);
        ASSERT_TRUE(client.Started());
        // Held: the call waits on the server for the recall.
        ASSERT_TRUE(Within(20, [&] { return Statistic("CurConn") == idle + 1; }))
            << c.what << ": " << Statistic("CurConn") << " calls\n"
            << Slurp(home_ / "waiting.out");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_FALSE(client.HasEnded()) << c.what << ": " << Slurp(home_ / "waiting.out");
        client.Stop(SIGKILL);
        EXPECT_TRUE(Within(20, [&] { return Statistic("CurConn") == idle; }))
            << c.what << ": the call still waits after its client went away";
    }
    // The fetch's failure is reported with the status that ended its wait.
    bool reported = false;
    std::istringstream events(Events());
    for (std::string line; std::getline(events, line);)
        reported = reported || (line.find("Error Getting document") != std::string::npos &&
                                line.find("12543") != std::string::npos);
    EXPECT_TRUE(reported) << Events();
    // The entry and the document were left free: another client's lock
    // takes them and waits for the recall in turn.
    {
        ChildProcess again = waiting({"lock-next", queue});
        ASSERT_TRUE(Within(20, [&] { return Statistic("CurConn") == idle + 1; }))
            << Slurp(home_ / "waiting.out");
        again.Stop(SIGKILL);
        EXPECT_TRUE(Within(20, [&] { return Statistic("CurConn") == idle; }));
    }
    // On again: the recall that was left queued runs, and each call works.
    tessctl({"admin", "15"});
    const std::string out = home_ / "recalled";
    tessctl({"get", doc.id, out});
    EXPECT_TRUE(Slurp(out) == doc.bytes) << Slurp(out).size() << " bytes";
    EXPECT_EQ(tessctl({"copy", doc.id, folder, "0"}).size(), 36u);
    const std::string locked = tessctl({"lock-next", queue, ""});
    EXPECT_NE(locked.find(entry), std::string::npos) << locked;
    EXPECT_EQ(Stop(), 0) << Slurp(home_ / "run.out");
}

}  // namespace
