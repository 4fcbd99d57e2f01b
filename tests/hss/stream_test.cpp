/*
 * Drives a Stream through its life on real files: open, write, close, then commit or abort. New
 * data goes to a modify file under MODDOCS, and PostCommit moves it over the data file under DOCS,
 * so until then an abort or failure leaves the old data in place. The tests check each outcome on
 * disk, past the Stream, along with the sizes it reports and the volume's stop code. The last ones
 * cover the modification time that Open compares.
 */
#include "hss/stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/home.h"
#include "support/fatal_trace.h"
#include "support/test_home.h"
#include "tqmisc/settings.h"
#include "volset_reports.h"
#include "volume_fixture.h"

namespace {

namespace fs = std::filesystem;

// Document 0x25 ("\3\4\25.IMG") on a mounted hard-disk volume.
class StreamTest : public VolumeFolderTest {
  public:
    // The base set-up comes first because root_ is used right after it. The document's folder must
    // exist before a test calls Put, which creates no folders and reports no failure.
    void SetUp() override {
        VolumeFolderTest::SetUp();
        fs::create_directories(root_ + "/DOCS/3/4");
        volume_.SetState(VOLUME_STATE_MOUNTED, &on_.drive);
    }

    // Host paths of the files that the stream itself names as E:\BVServer\..., so a test can
    // inspect them without going through the code under test.
    std::string Data() { return root_ + "/DOCS/3/4/25.IMG"; }
    std::string Modify() { return root_ + "/MODDOCS/25.IMG"; }

    static void Put(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    // A missing file reads as an empty string, so absence has to be checked with fs::exists
    // instead.
    static std::string Get(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Writes text through the path the stream's open gives out.
    void Write(Stream& s, const std::string& text, DWORD mode = STREAM_MODE_WRITE) {
        std::string path;
        // A zero time matches any file time; Open overwrites it with the file's own.
        FILETIME any = {0, 0};
        ASSERT_EQ(s.Open(mode, &any, &path), 0);
        // OPEN_EXISTING makes this fail unless Open has already created the modify file. A failed
        // ASSERT leaves only this helper, and the calling test runs on.
        HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
        CloseHandle(h);
        FILETIME tlm;
        ASSERT_EQ(s.Close(mode, &tlm), 0);
    }

    // Keeps a pointer to volume_, which is a base class member and so outlives it.
    TestCopy copy_{&volume_, 0x25};
};

TEST_F(StreamTest, PathsFollowTheDocumentNumber) {
    Stream s(&copy_, "IMG");
    EXPECT_EQ(s.GetPathName(STREAM_MODE_READ), "E:\\BVServer\\DOCS\\3\\4\\25.IMG");
    EXPECT_EQ(s.GetPathName(STREAM_MODE_WRITE), "E:\\BVServer\\MODDOCS\\25.IMG");
    EXPECT_TRUE(s.MatchName("img"));
    EXPECT_FALSE(s.MatchName("IMGX"));
}

TEST_F(StreamTest, WriteCommitReadShowsTheNewData) {
    Put(Data(), "old");
    Stream s(&copy_, "IMG");
    Write(s, "new data");
    EXPECT_EQ(Get(Data()), "old");  // the data file is untouched until the commit
    uquad oldSize, newSize;
    FILETIME tla, tlm;
    ASSERT_EQ(s.PreCommit(&oldSize, &newSize, &tla, &tlm), 0);
    EXPECT_EQ(oldSize.Quad(), 3u);
    EXPECT_EQ(newSize.Quad(), 8u);
    ASSERT_EQ(s.PostCommit(IntentWrite), 0);
    EXPECT_EQ(Get(Data()), "new data");
    EXPECT_FALSE(fs::exists(Modify()));

    Stream reader(&copy_, "IMG");
    std::string path;
    // A nonzero time must match the file's, so this open also proves that the time PreCommit gave
    // is still right after the move. A copy is passed because Open writes to it.
    FILETIME expected = tlm;
    ASSERT_EQ(reader.Open(STREAM_MODE_READ, &expected, &path), 0);
    EXPECT_EQ(path, "E:\\BVServer\\DOCS\\3\\4\\25.IMG");
    EXPECT_EQ(reader.GetNewSize().Quad(), 8u);
    ASSERT_EQ(reader.Close(STREAM_MODE_READ, nullptr), 0);
}

TEST_F(StreamTest, AbortDropsTheModifyFile) {
    Put(Data(), "old");
    Stream s(&copy_, "IMG");
    Write(s, "discarded!");
    EXPECT_EQ(s.GetNewSize().Quad(), 10u);
    ASSERT_EQ(s.Abort(STREAM_MODE_WRITE), 0);
    EXPECT_FALSE(fs::exists(Modify()));
    EXPECT_EQ(Get(Data()), "old");
    // After the abort the new size falls back from the 10 bytes written to the 3 of the data file.
    EXPECT_EQ(s.GetNewSize().Quad(), 3u);
}

// A replay (a stream that never wrote) finds the modify file already moved
// and goes on; a live commit that has just closed its modify file and then
// cannot find it fails and stops the volume's use. The data file stays.
TEST_F(StreamTest, ACommitWithoutItsModifyFileKeepsTheData) {
    struct Case {
        const char* name;
        bool live;
        LONG status;
    } cases[] = {
        {"replay after the move", false, 0},
        {"live commit, modify file removed", true, static_cast<LONG>(ERROR_FILE_NOT_FOUND)},
    };
    for (const Case& c : cases) {
        // Starts each case from stop code 0, so the code left by a live failure cannot pass for
        // the next case's result if rows are added or reordered.
        volume_.StopUse(0);
        Put(Data(), "committed");
        Stream writer(&copy_, "IMG");
        Write(writer, "newer");
        fs::remove(Modify());
        // Both cases leave the same files on disk; only what the stream object remembers of its
        // own write tells them apart.
        Stream replay(&copy_, "IMG");
        Stream& s = c.live ? writer : replay;
        EXPECT_EQ(s.PostCommit(IntentWrite), c.status) << c.name;
        EXPECT_EQ(volume_.GetStopUseCode(), c.status) << c.name;
        EXPECT_EQ(Get(Data()), "committed") << c.name;
    }
}

TEST_F(StreamTest, DeleteRemovesTheDataFile) {
    Put(Data(), "gone soon");
    Stream s(&copy_, "IMG");
    ASSERT_EQ(s.Open(STREAM_MODE_DELETE, nullptr, nullptr), 0);
    ASSERT_EQ(s.Close(STREAM_MODE_DELETE, nullptr), 0);
    EXPECT_EQ(s.GetNewSize().Quad(), 0u);
    ASSERT_EQ(s.PostCommit(IntentDelete), 0);
    EXPECT_FALSE(fs::exists(Data()));
    EXPECT_EQ(s.PostCommit(IntentDelete), 0);  // a replay finds nothing to delete
}

TEST_F(StreamTest, AFailedMoveIsNotSuccess) {
    Stream s(&copy_, "IMG");
    Write(s, "new");
    // The modify file still exists and only the target folder is gone, hence the path error below
    // and not ERROR_FILE_NOT_FOUND.
    fs::remove_all(root_ + "/DOCS/3");  // the document folder vanished
    LONG status = s.PostCommit(IntentCreate);
    EXPECT_EQ(status, static_cast<LONG>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(volume_.GetStopUseCode(), status);
    EXPECT_EQ(Get(Modify()), "new");  // kept for the log's replay
}

TEST_F(StreamTest, OpensRefuseMissingOrStaleFiles) {
    Stream missing(&copy_, "TNL");
    EXPECT_EQ(missing.Open(STREAM_MODE_READ, nullptr, nullptr), HSM_ERROR_STREAM_NOT_FOUND);
    Stream created(&copy_, "OCR");
    Write(created, "text", STREAM_MODE_CREATE);
    EXPECT_EQ(created.GetOldSize().Quad(), 0u);
    EXPECT_EQ(created.GetNewSize().Quad(), 4u);
    ASSERT_EQ(created.Abort(STREAM_MODE_CREATE), 0);

    Put(Data(), "old");
    Stream stale(&copy_, "IMG");
    FILETIME wrong = {1, 1};
    EXPECT_EQ(stale.Open(STREAM_MODE_READ, &wrong, nullptr), HSM_ERROR_TLM_MISMATCH);
    FILETIME any = {0, 0};
    ASSERT_EQ(stale.Open(STREAM_MODE_READ, &any, nullptr), 0);
    // The zero time was filled in. The high word counts steps of about 429 seconds since 1601, so
    // it is nonzero for any present-day file.
    EXPECT_NE(any.dwHighDateTime, 0u);
    ASSERT_EQ(stale.Open(STREAM_MODE_READ, nullptr, nullptr), 0);  // readers share it
    // The death test's open runs in a child process, so this process still holds both read opens
    // and must close twice.
    EXPECT_DEATH((TraceReportsToStderr(), stale.Open(STREAM_MODE_WRITE, nullptr, nullptr)),
                 "modifying and already open");
    ASSERT_EQ(stale.Close(STREAM_MODE_READ, nullptr), 0);
    ASSERT_EQ(stale.Close(STREAM_MODE_READ, nullptr), 0);
}

// The data file's time last modified changed between two opens of a stream:
// within HSMFileTimeResolution it passes, beyond it is reported, and with
// TLMCrash set the report ends the process.
TEST_F(StreamTest, ATimeThatMovedIsCheckedAgainstTheResolution) {
    struct Case {
        const char* name;
        int movedSeconds;
        DWORD resolution;  // 100 ns units
        int reports;
    } cases[] = {
        {"within the default 20 s", 5, 200000000, 0},
        {"beyond the default", 60, 200000000, 1},
        {"within a wider setting", 60, 900000000, 0},
    };
    ReportCapture reports(home_);
    for (const Case& c : cases) {
        // The capture spans all cases, so only texts added after this point are counted for the
        // current one.
        std::size_t before = reports.Texts().size();
        Settings::Tuning::HSMFileTimeResolution.SetNumber(c.resolution);
        Put(Data(), "data");
        Stream s(&copy_, "IMG");
        FILETIME any = {0, 0};
        ASSERT_EQ(s.Open(STREAM_MODE_READ, &any, nullptr), 0) << c.name;
        ASSERT_EQ(s.Close(STREAM_MODE_READ, nullptr), 0) << c.name;
        fs::last_write_time(Data(),
                            fs::last_write_time(Data()) + std::chrono::seconds(c.movedSeconds));
        // Zero again, so no expected time from the caller can fail the open; what remains to
        // compare is the time the stream kept from its first open.
        FILETIME again = {0, 0};
        ASSERT_EQ(s.Open(STREAM_MODE_READ, &again, nullptr), 0) << c.name;
        ASSERT_EQ(s.Close(STREAM_MODE_READ, nullptr), 0) << c.name;
        int n = 0;
        std::vector<std::string> texts = reports.Texts();
        for (std::size_t i = before; i < texts.size(); ++i)
            n += texts[i].find(" != ") != std::string::npos;
        EXPECT_EQ(n, c.reports) << c.name;
    }
}

TEST_F(StreamTest, TLMCrashMakesAMovedTimeFatal) {
    Settings::Debug::TLMCrash.SetText("yes");
    Put(Data(), "data");
    Stream s(&copy_, "IMG");
    FILETIME any = {0, 0};
    ASSERT_EQ(s.Open(STREAM_MODE_READ, &any, nullptr), 0);
    ASSERT_EQ(s.Close(STREAM_MODE_READ, nullptr), 0);
    // Five minutes is well beyond the default 20 s, which this test relies on because it sets no
    // resolution.
    fs::last_write_time(Data(), fs::last_write_time(Data()) + std::chrono::minutes(5));
    // Here the first open's time is passed in, yet the process must die on the report; a returned
    // HSM_ERROR_TLM_MISMATCH would fail the test.
    EXPECT_DEATH((TraceReportsToStderr(), s.Open(STREAM_MODE_READ, &any, nullptr)), " != ");
}

}  // namespace
