// ctest-labels: peer
// ctest-lock: port1019
// The real server stopped in the middle of a client's save: version 1 of a
// document stored through the client library, then each later version's
// save (open for writing, BeginSave, the blocks, EndSave, close) run against
// the server program with the crash-point switch, stopped before each point
// the save passes in turn: killed with SIGKILL, or with the power lost (files
// back to their data at their last flush, folders to their names at their
// last flush). After each stop the server starts again on the same home (its
// storage start-up mounts the volume and replays the intent log) and the
// document must be the old version or the new one whole: image and
// properties of the same version, one copy's files and rows, MODDOCS empty
// and no intent slot left in use. A save the client saw succeed must be the
// one found; one that did not commit must have failed for the client.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hss/volcfg.h"
#include "platform/zepdocs.h"
#include "support/program_runner.h"
#include "support/test_home.h"
#include "zepserver.h"

namespace {

constexpr size_t kBlock = 60000;

std::string Image(int version) {
    // Three blocks and a piece, a little longer each version.
    std::string out(150001 + 7 * static_cast<size_t>(version), '\0');
    unsigned x = static_cast<unsigned>(version) * 2654435761u + 1;
    for (char& c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return out;
}

std::string Name(int version) {
    return "Version" + std::to_string(version);
}

class ServerCrash : public HomeTest {
  protected:
    void SetUp() override { ASSERT_TRUE(server_.Install()); }
    void TearDown() override { server_.StopConsole(); }

    std::string Root() const { return home_ / "drives/C/Tessard"; }

    struct Session {
        std::unique_ptr<ZepClient> client;
        ZepSession session;
    };
    // A session, or none with the failure's status in *status (a server
    // stopped at a point the logon passes refuses it).
    Session Logon(LONG* status = nullptr) {
        Session s;
        LONG st = -1;
        s.client = server_.Pipe();
        if (s.client) st = ZepLogon(*s.client, ZEP_CLIENT_VERSION, "tester", &s.session);
        if (st != 0) s.client.reset();
        if (status) *status = st;
        return s;
    }

    // Version 1 stored by the plain server; its id.
    std::string StoreFirst() {
        EXPECT_TRUE(server_.StartConsole("tessard", {}, ++starts_));
        Session s = Logon();
        EXPECT_NE(s.client, nullptr) << "no session";
        if (!s.client) return "";
        const std::string path = home_ / "v1.img";
        std::ofstream(path, std::ios::binary) << Image(1);
        std::string id;
        ZepTransferResult result;
        EXPECT_EQ(
            ZepStoreFile(*s.client, s.session, path, "documentName\tclass\r" + Name(1) + "\t1", "",
                         ZepAsk::kBlocks, &id, &result),
            0);
        s.client.reset();
        EXPECT_EQ(server_.StopConsole(), 0u);
        return id;
    }

    // How the client saw a save: the first failing step's status (0 when
    // every step went through) and whether EndSave reported the commit.
    struct SaveSeen {
        LONG status = -1;
        bool committed = false;
    };
    // The save of `version` over the running server.
    SaveSeen Save(const std::string& id, int version) {
        SaveSeen seen;
        Session s = Logon(&seen.status);
        if (!s.client) return seen;
        ZepClient& c = *s.client;
        std::string fileName = "ForceRPC";
        LONG size = 0;
        NdrContextHandle io{};
        if ((seen.status = c.BeginGet(s.session.handle, id, 2, 0, nullptr, &fileName, &size, &io)))
            return seen;
        if ((seen.status = c.EndGet(&io, 1))) return seen;
        ZepBuffer props = ZepBuffer::OfText("documentName\r" + Name(version));
        ZepBuffer thumb;
        fileName = "ForceRPC";
        if ((seen.status = c.BeginSave(s.session.handle, id, 1, 1, &props, &thumb, &fileName, &io)))
            return seen;
        const std::string bytes = Image(version);
        for (size_t at = 0; at < bytes.size(); at += kBlock) {
            const std::string piece = bytes.substr(at, kBlock);
            if ((seen.status = c.WriteBlock(io, std::vector<uint8_t>(piece.begin(), piece.end()))))
                return seen;
        }
        if ((seen.status = c.EndSave(&io, 1))) return seen;
        seen.committed = true;
        seen.status = c.CloseDocument(s.session.handle, id, 2);
        return seen;
    }

    // The slots of the volume's record in use.
    int SlotsInUse() {
        std::vector<BYTE> bytes(VOLCFG_BYTES);
        std::ifstream cfg(Root() + "/BVTQVOL.CFG", std::ios::binary);
        cfg.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        VolumeConfig r;
        DecodeVolumeConfig(bytes.data(), &r);
        int n = 0;
        for (const IntentSlot& slot : r.slots)
            if (slot.intent != IntentNone) ++n;
        return n + static_cast<int>(r.openIntents) * 1000;
    }

    // What the restarted server holds: the version (0 when it is neither
    // whole) and, in *why, the first fault found.
    int Look(const std::string& id, int before, int after, std::string* why) {
        LONG refused = 0;
        Session s = Logon(&refused);
        if (!s.client) {
            *why = "no session: " + std::to_string(refused);
            return 0;
        }
        const std::string path = home_ / "fetched.img";
        std::string props;
        ZepTransferResult result;
        if (LONG st =
                ZepFetchFile(*s.client, s.session, id, path, ZepAsk::kBlocks, &props, &result)) {
            *why = "the fetch fails: " + std::to_string(st);
            return 0;
        }
        const std::string image = Slurp(path);
        int version = 0;
        for (int v : {before, after})
            if (image == Image(v)) version = v;
        if (version == 0) {
            *why = "the image is neither version (" + std::to_string(image.size()) + " bytes)";
            return 0;
        }
        ZepBuffer text;
        if (LONG st = s.client->GetProperties(s.session.handle, id, 0, &text)) {
            *why = "no properties: " + std::to_string(st);
            return 0;
        }
        if (text.Text().find(Name(version)) == std::string::npos) {
            *why = "version " + std::to_string(version) + "'s image with properties " + text.Text();
            return 0;
        }
        // One copy's files, nothing left aside, no intent open.
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::recursive_directory_iterator(Root() + "/DOCS"))
            if (e.is_regular_file()) files.push_back(e.path().filename().string());
        for (const auto& e : std::filesystem::directory_iterator(Root() + "/MODDOCS"))
            files.push_back("MODDOCS/" + e.path().filename().string());
        if (files.size() != 2) {
            std::string all;
            for (const auto& f : files) all += " " + f;
            *why = std::to_string(files.size()) + " files:" + all;
            return 0;
        }
        if (int used = SlotsInUse()) {
            *why = std::to_string(used) + " slots in use";
            return 0;
        }
        return version;
    }

    // Arms the crash server's switch and waits (bounded) until it is.
    bool Arm() {
        const std::string arm = home_ / "crash.arm";
        std::remove((arm + ".armed").c_str());
        std::ofstream(arm) << "arm\n";
        bool armed = false;
        for (int i = 0; i < 2500 && !armed; ++i) {
            armed = std::filesystem::exists(arm + ".armed");
            if (!armed) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::remove(arm.c_str());
        EXPECT_TRUE(armed) << "the crash switch was not armed";
        return armed;
    }
    std::vector<std::string> Switch(const std::string& mode) {
        return {"TESSARD_CRASH_ARM=" + std::string(home_ / "crash.arm"),
                "TESSARD_CRASH_MODE=" + mode};
    }

    // A start of the crash server for a run stopped at point k in `mode`.
    bool StartStopping(const std::string& mode, size_t k) {
        std::vector<std::string> env = Switch(mode);
        env.push_back("TESSARD_CRASH_AT=" + std::to_string(k));
        if (mode == "power") {
            // The keep folder holds links to what a lost change may need
            // again: fresh for each run, on the home's file system.
            const std::string keep = home_ / "crash.keep";
            std::filesystem::remove_all(keep);
            env.push_back("TESSARD_CRASH_KEEP=" + keep);
        }
        return server_.StartConsole("tqcrashserver", env, ++starts_);
    }

    // Version 1 stored, then a save stopped in `mode` before each point a
    // whole save passes, each run starting on what the last stop left: its
    // start-up replays the intents, the look finds the old or the new
    // version, and the next version's save stops at the point.
    void Sweep(const std::string& mode) {
        const std::string id = StoreFirst();
        ASSERT_EQ(id.size(), 36u);
        const std::string list = home_ / "points.txt";

        // A look and a whole save under the counting switch: the points the
        // save passes. The log file's writes are not the save's.
        std::vector<std::string> counting = Switch("count");
        counting.push_back("TESSARD_CRASH_LIST=" + list);
        ASSERT_TRUE(server_.StartConsole("tqcrashserver", counting, ++starts_));
        std::string why;
        ASSERT_EQ(Look(id, 1, 1, &why), 1) << why;
        ASSERT_TRUE(Arm());
        const SaveSeen whole = Save(id, 2);
        ASSERT_EQ(whole.status, 0);
        ASSERT_TRUE(whole.committed);
        // The save's points only: the shutdown's final flush (the volume
        // rows) comes after it.
        const std::string passed = Slurp(list);
        EXPECT_EQ(server_.StopConsole(), 0u);
        std::vector<size_t> points;
        std::vector<std::string> lines;
        {
            std::istringstream in(passed);
            size_t n = 0;
            for (std::string line; std::getline(in, line);)
                if (++n && line.find("tessard.LOG") == std::string::npos) {
                    points.push_back(n);
                    lines.push_back(line);
                }
        }
        ASSERT_GE(points.size(), 20u) << passed;

        int held = 2;
        int next = 2;
        int replays = 0;
        int exercised = 0;
        std::vector<std::string> failures;
        // The point before which the last run stopped: its line, for faults
        // found at the next start.
        std::string last = "the count run";
        for (size_t i = 0; i < points.size() && failures.empty(); ++i) {
            const size_t k = points[i];
            if (SlotsInUse()) ++replays;
            if (!StartStopping(mode, k)) {
                failures.push_back("no start after a stop before point " + last);
                break;
            }
            const int found = Look(id, held, next, &why);
            if (found == 0) {
                failures.push_back("after a stop before point " + last + ": " + why);
                break;
            }
            held = found;
            next = held + 1;
            if (!Arm()) {
                failures.push_back("not armed for point " + lines[i]);
                break;
            }
            ++exercised;
            last = lines[i];
            const SaveSeen seen = Save(id, next);
            if (seen.status == 0) failures.push_back("the save went past point " + lines[i]);
            const bool stopped = server_.WaitForConsoleEnd(10000);
            if (!stopped) {
                failures.push_back("point " + lines[i] + " was not reached");
                server_.StopConsole();
            }
            // A save the client saw commit must be what the next start finds.
            if (seen.committed) held = next;
        }
        // A whole save, then the next one stopped at its first point: what
        // the committed save left unflushed is lost with it, and the start
        // must still find that save's version.
        if (failures.empty()) {
            const size_t after = std::count(passed.begin(), passed.end(), '\n') + 1;
            if (SlotsInUse()) ++replays;
            if (!StartStopping(mode, after)) {
                failures.push_back("no start after a stop before point " + last);
            } else if (const int found = Look(id, held, next, &why); found == 0) {
                failures.push_back("after a stop before point " + last + ": " + why);
            } else if (Arm()) {
                ++exercised;
                last = "1 of the save after a whole one";
                held = found;
                next = held + 1;
                const SaveSeen first = Save(id, next);
                if (first.status != 0 || !first.committed)
                    failures.push_back("a whole save failed: " + std::to_string(first.status));
                if (first.committed) held = next;
                next = held + 1;
                if (Save(id, next).status == 0)
                    failures.push_back("the save after a whole one went through");
                if (!server_.WaitForConsoleEnd(10000)) {
                    failures.push_back("the save after a whole one did not stop");
                    server_.StopConsole();
                }
            }
        }
        if (failures.empty()) {
            if (SlotsInUse()) ++replays;
            ASSERT_TRUE(server_.StartConsole("tessard", {}, ++starts_));
            if (Look(id, held, next, &why) == 0)
                failures.push_back("after a stop before point " + last + ": " + why);
            EXPECT_EQ(server_.StopConsole(), 0u);
        }
        std::printf("crash points: rpc save %s Sqlite: %d exercised, %zu failed\n", mode.c_str(),
                    exercised, failures.size());
        std::printf("%zu points of a save stopped at, %d with intents to replay\n", points.size(),
                    replays);
        for (const std::string& f : failures) ADD_FAILURE() << mode << ": " << f;
        EXPECT_EQ(exercised, static_cast<int>(points.size()) + 1);
        // The stops inside the commit left intents the start-up had to replay.
        EXPECT_GT(replays, 0);
    }

    ZepTestServer server_;
    size_t starts_ = 0;
};

TEST_F(ServerCrash, AStopAtEachPointOfASaveLeavesTheOldOrTheNewVersionWhole) {
    Sweep("stop");
}

TEST_F(ServerCrash, APowerLossAtEachPointOfASaveLeavesTheOldOrTheNewVersionWhole) {
    Sweep("power");
}

}  // namespace
