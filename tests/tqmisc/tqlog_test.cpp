/*
 * Checks the layout and behaviour of a log file made of fixed 900-byte units: a header, then
 * records that are overwritten in a circle. Most tests fill a record with known values, write it
 * through TqLogWrite and compare the file's bytes at computed offsets. The header holds the number
 * of the last record written, and the next write takes its position from there, so tests steer the
 * log by editing that field. Others cover a log held by another process and how the file's name is
 * derived.
 */
#include "tqmisc/tqlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/home.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "support/test_home.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"

namespace {

// Gives each test the same thread name, time, source position and context value, so that the
// expected bytes can be written out literally.
class CircularLog : public HomeTest {
  protected:
    void SetUp() override {
        SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
        Settings::Service::ImagePath.SetText("C:\\BVServer\\TESSARD.EXE");
        record_ = ErrorRecord{};
        std::strcpy(record_.threadName, "Migrator");
        std::strcpy(record_.time, "12:34:56");
        std::strcpy(record_.date, "12/27/26");
        std::strcpy(record_.file, "volume");
        record_.line = 88;
        record_.object = 0x1F;
    }
    void Write(const char* text) {
        std::strcpy(record_.text, text);
        // The last argument is the thread id; with the object value 0x1F it prints as (beef/1f).
        TqLogWrite(TqLogPath(), record_, 0xBEEF);
    }
    ErrorRecord record_;
};

// Four lines of 75 bytes, CR LF included, make 300. One space follows, which puts the record
// number at offset 301, where the tests below read and patch it.
const char kBanner[] =
    "***            Belvorane Tessard Server internal circular log.        ***\r\n"
    "***   Any manual alterations may cause this file to become corrupted. ***\r\n"
    "***   The following line contains the record number and time stamp    ***\r\n"
    "***                 of the last log entry written.                    ***\r\n";

TEST_F(CircularLog, FirstReportCreatesHeaderAndRecordZero) {
    Write("hello");
    EXPECT_EQ(TqLogPath(), HomePath("log/TESSARD.LOG"));
    const std::string log = Slurp(TqLogPath());
    ASSERT_EQ(log.size(), 2 * kLogRecordSize);
    std::string header = kBanner;
    header += " ";
    header += "       1  12:34:56";
    // Padding to 896 leaves room for two CR LF pairs, making 900 in all.
    header.resize(896, ' ');
    header += "\r\n\r\n";
    EXPECT_EQ(log.substr(0, 900), header);
    std::string record = "Migrator(beef/1f) 12:34:56(12/27/26) volume(88)\r\n      hello";
    // Padded to 898, plus one CR LF: records are the same size as the header.
    record.resize(898, ' ');
    record += "\r\n";
    EXPECT_EQ(log.substr(900, 900), record);

    Write("again");
    const std::string after = Slurp(TqLogPath());
    // Eight characters of right-aligned number, two spaces and eight of time.
    EXPECT_EQ(after.substr(301, 18), "       2  12:34:56");
    // Record 2 starts at 2 * 900. Its message begins 55 bytes in: 47 for the line of names and
    // numbers, 2 for CR LF and 6 for the indent.
    EXPECT_EQ(after.substr(1800 + 55, 5), "again");
}

// Record n lies at 900 * n and the highest number is 1112, so a field of 1111 leads to one more
// record and 1112 leads back to 1. A field that is out of range, negative or not a number also
// restarts at 1 instead of giving a wild offset.
TEST_F(CircularLog, WrapsAfterRecord1111) {
    Write("first");
    struct Case {
        const char* field;  // the number field as found
        size_t written_at;  // where the next record goes
        const char* after;  // the number field afterwards
    } cases[] = {
        {"    1111", 900 * 1112, "    1112"}, {"    1112", 900, "       1"},
        {"   99999", 900, "       1"},        {"   -3   ", 900, "       1"},
        {"  xyzzy ", 900, "       1"},        {"     500", 900 * 501, "     501"},
    };
    for (const Case& k : cases) {
        HANDLE h =
            CreateFileA(TqLogPath().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        OVERLAPPED at{};
        // The offset in the OVERLAPPED places this write, so just the eight bytes of the number
        // change.
        at.Offset = 301;
        DWORD n;
        WriteFile(h, k.field, 8, &n, &at);
        // The handle allows no sharing, so it has to be closed before the log is written again.
        CloseHandle(h);
        // The field's own text serves as the message, which makes each case's record recognisable
        // at its offset.
        Write(k.field);
        const std::string log = Slurp(TqLogPath());
        EXPECT_EQ(log.substr(301, 8), k.after) << k.field;
        EXPECT_EQ(log.substr(k.written_at + 55, 8), k.field) << k.field;
        EXPECT_EQ(log.size() % 900, 0u);
        // The header plus 1112 records is the largest the file may become.
        EXPECT_LE(log.size(), 1113u * 900);
    }
}

// The long file name and a message of 799 characters together exceed the 898 bytes available. The
// message loses its end, while the closing CR LF and the record number stay intact.
TEST_F(CircularLog, ARecordTooLongIsCutToFit) {
    std::memset(record_.file, 'f', sizeof record_.file - 1);
    record_.file[sizeof record_.file - 1] = '\0';
    std::string text(799, 'm');
    std::strcpy(record_.text, text.c_str());
    TqLogWrite(TqLogPath(), record_, 0xBEEF);
    const std::string log = Slurp(TqLogPath());
    ASSERT_EQ(log.size(), 1800u);
    const std::string record = log.substr(900);
    EXPECT_EQ(record.substr(898), "\r\n");
    EXPECT_EQ(record[897], 'm') << "the message fills the record up to its CR LF";
    EXPECT_EQ(log.substr(301, 8), "       1");
}

TEST_F(CircularLog, HeldByAnotherProcessTheRecordIsSkipped) {
    Write("first");
    // tqchild holds the log open without sharing until its FIFO ends.
    const std::string in = home_ / "child.in", out = home_ / "child.out";
    mkfifo(in.c_str(), 0600);
    mkfifo(out.c_str(), 0600);
    HANDLE child = SpawnProcess(
        {ProgramPath("tqchild"), "hold", TqLogPath(), std::to_string(GENERIC_READ), "0", in, out});
    ASSERT_NE(child, nullptr);
    // Opening one end of a FIFO blocks until the other end is opened, so these calls also wait for
    // the child to come up.
    int hold = open(in.c_str(), O_WRONLY | O_CLOEXEC);
    int ready = open(out.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[16] = {};
    // The read returns once the child has announced that it holds the log; reporting earlier would
    // race with it.
    ASSERT_GT(read(ready, buf, sizeof buf), 0);
    close(ready);
    ASSERT_STREQ(buf, "held\n");

    ErrorSetEventSource("Tessard");
    ErrorRecord* rec = ErrorThreadRecord();
    // Sent through the full report path rather than Write, to show that a busy log costs only that
    // one sink.
    ErrorPrintf(rec, 0, ERR_ALL, 0, nullptr, 0, "while held");
    // Closing the write end ends the FIFO, which lets the child exit.
    close(hold);
    WaitForSingleObject(child, INFINITE);
    CloseHandle(child);

    EXPECT_EQ(Slurp(TqLogPath()).find("while held"), std::string::npos);
    EXPECT_NE(Slurp(home_ / "eventlog/Application.jsonl").find("while held"), std::string::npos);
}

// The name is what follows the last slash or backslash. An .exe ending in either case is replaced
// by .LOG, while any other ending is kept, so tessard.x86_64 becomes tessard.x86_64.LOG. A dot in
// a directory name does not count.
TEST(CircularLogName, FromTheImagePath) {
    struct Case {
        const char* image;
        const char* name;
    } cases[] = {
        {"C:\\BVServer\\TESSARD.EXE", "TESSARD.LOG"},
        {"E:\\Prog\\tessard.exe", "tessard.LOG"},
        {"/usr/sbin/tessard", "tessard.LOG"},
        {"/opt/tessard/bin/tessard.x86_64", "tessard.x86_64.LOG"},
        {"/opt/a.b/tessard", "tessard.LOG"},
        {"ab", "ab.LOG"},
    };
    for (const Case& k : cases) EXPECT_EQ(TqLogFileName(k.image), k.name) << k.image;
}

TEST_F(CircularLog, WithoutImagePathTheProgramNameStandsIn) {
    Settings::Service::ImagePath.SetText("");
    // The expected name is that of this test's own executable, so renaming the test target changes
    // it.
    EXPECT_EQ(TqLogPath(), HomePath("log/tqmisc_tqlog_test.LOG"));
}

}  // namespace
