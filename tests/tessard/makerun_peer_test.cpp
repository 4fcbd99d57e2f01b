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

    ScmSupervisor supervisor_;
    ChildProcess server_;
};

struct Stored {
    std::vector<std::string> logon;
    std::string channel, id, bytes;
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

// The run's defaults groom every stored document to a cartridge of the
// emulated jukebox (Limit grooming of Primary from its first byte, the
// Default account's level 1 on the set Optical) and keep the disk copy.
// With the budget's delete thresholds raised the next start grooms the
// disk copies away, and a fetch recalls each document from its cartridge,
// byte for byte.
TEST_F(MakeRunTest, DocumentsMigrateToCartridgesAndAreRecalledWhenRead) {
    ASSERT_TRUE(Start(1));
    // The first start formats the blank cartridges into volumes of Optical;
    // a Clean before that finds no volume to copy to.
    ASSERT_TRUE(Within(120, [&] {
        return Events().find("Inventory of jukebox JB1 Completed") != std::string::npos;
    }));
    std::vector<Stored> stored;
    for (size_t size : {70001u, 1u, 250000u}) {
        Stored s{{}, "path", "", Pattern(size, static_cast<unsigned>(stored.size() + 40))};
        ProgramResult p = RunProgram(
            "tessctl", {"put", File("cart" + std::to_string(stored.size()), s.bytes), "Scan"});
        ASSERT_EQ(p.exitCode, 0) << p.err;
        s.id = p.out.substr(0, p.out.find('\n'));
        stored.push_back(s);
    }
    ASSERT_TRUE(Within(120, [&] { return CopiesIn("Optical") == 3; }))
        << CopiesIn("Optical") << " copies on cartridges\n"
        << Events();
    EXPECT_EQ(CopiesIn("Primary"), 3);
    EXPECT_NE(Events().find("Limit Grooming initiated for budget Primary"), std::string::npos);
    EXPECT_EQ(Stop(), 0) << Slurp(home_ / "run.out");

    // Free space always below the delete thresholds: the disk copies go.
    const std::string budget =
        "HKLM\\SYSTEM\\CurrentControlSet\\Services\\BelvoraneImaging\\HSM\\Volsets\\Primary\\Budge"
        "t";
    for (const char* value : {"DeleteStart", "DeleteEnd"}) {
        ProgramResult r = RunProgram("tqreg", {"add", budget, "/v", value, "/t", "REG_SZ", "/d",
                                               "4294967295,4294967295", "/f"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    ASSERT_TRUE(Start(2));
    ASSERT_TRUE(Within(120, [&] { return CopiesIn("Primary") == 0; }))
        << CopiesIn("Primary") << " disk copies left";
    EXPECT_EQ(CopiesIn("Optical"), 3);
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

}  // namespace
