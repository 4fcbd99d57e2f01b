// ctest-labels: peer
// ctest-lock: port3260
// The tape against an outside SSC tape: Debian's tgtd serving a tape image
// (made by tgtimg) over iSCSI on loopback, started and killed by the test.
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/errors.h"
#include "platform/process.h"
#include "platform/scsiport_iscsi.h"
#include "platform/scsitape.h"
#include "platform/tape.h"
#include "support/program_runner.h"
#include "support/test_home.h"
#include "support/tgtd.h"
#include "support/tape_support.h"

namespace {

namespace fs = std::filesystem;

constexpr char kTarget[] = "iqn.2026-12.test:tape";
constexpr char kTgtimg[] = "/usr/sbin/tgtimg";

// Byte i is seed + 7 * i, cut to eight bits. With seed 1 that gives 1, 8, 15, and at i = 37 the
// sum 260 becomes 4. Different seeds differ at every position, so mixed-up records are noticed.
std::vector<BYTE> Pattern(size_t size, BYTE seed) {
    std::vector<BYTE> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<BYTE>(seed + i * 7);
    return data;
}

// Gives each test a new, empty tape image and a running target. The image has to exist before the
// target is started, because the unit is added with it as its backing store.
class TapePeer : public HomeTest {
  protected:
    // The skip leaves SetUp at once, and the test body does not run, so a machine without tgtd
    // reports these tests as skipped and not as failed.
    void SetUp() override {
        if (!TgtdPeer::Installed())
            GTEST_SKIP()
                << "tgtd is not installed (Debian package tgt; scripts/bootstrap installs it)";
        image_ = home_ / "tape.img";
        ASSERT_EQ(RunTool({kTgtimg, "--op", "new", "--device-type", "tape", "--barcode=TESS01",
                           "--size=32", "--type=data", "--file=" + image_},
                          tgtd_.log()),
                  0);
        StartTarget();
    }

    // Also used after a Kill to bring the target back. It serves whatever image lies at image_, so
    // the same tape returns unless a test has replaced the file. The unit number 1 must match the
    // one in Url().
    void StartTarget() {
        ASSERT_TRUE(tgtd_.Start(kTarget)) << "tgtd did not start:\n" << Slurp(tgtd_.log());
        ASSERT_EQ(tgtd_.AddUnit(
                      1, {"--device-type", "tape", "--bstype", "ssc", "--backing-store=" + image_}),
                  0)
            << Slurp(tgtd_.log());
    }

    // Hands back a tape in a known state: ready, rewound, and with block size 0, which in SCSI
    // means records of variable length. When the login fails it records the failure and returns
    // null, so callers assert the pointer before using it.
    std::unique_ptr<ScsiTape> Connect() {
        DWORD error = 0;
        auto unit = MakeIscsiBackend(Url(), &error, kTapeInitiator);
        EXPECT_TRUE(unit) << error;
        // An EXPECT does not stop the function, so the null case needs its own way out before the
        // tape is built on the unit.
        if (!unit) return nullptr;
        auto tape = std::make_unique<ScsiTape>(unit);
        EXPECT_EQ(tape->Ready(), ERROR_SUCCESS);
        EXPECT_TRUE(tape->SetBlockSize(0).good);
        EXPECT_TRUE(tape->Rewind().good);
        return tape;
    }

    std::string Url() const { return tgtd_.Url(kTarget, 1); }

    // Call it before Backup or TqTapeList, neither of which names a tape itself.
    void UseIscsiTape() { SetTapeSetting(Url()); }

    void Backup(const std::string& text) {
        std::string err;
        EXPECT_EQ(RunCaught(text, &err), 0u) << text << "\n" << err;
    }

    // With no arguments it lists the sets; with a set number it lists the files of that set. A
    // nonzero exit code fails the test but the output is still returned.
    std::string TqTapeList(const std::vector<std::string>& more = {}) {
        std::vector<std::string> args{"list"};
        args.insert(args.end(), more.begin(), more.end());
        const ProgramResult r = RunProgram("tqtape", args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    }

    // MODDOCS is left empty on purpose, so the tests can see that a folder without files is backed
    // up and restored as well. The 50000 bytes of 1.IMG are the size that is later looked for in
    // the listing.
    void MakeVolumeFolders(const std::string& drive) {
        const std::string root = home_ / ("drives/" + drive);
        fs::create_directories(root + "/MODDOCS");
        fs::create_directories(root + "/DOCS/0/0");
        std::ofstream(root + "/DOCS/0/0/1.IMG", std::ios::binary) << std::string(50000, 'd');
        std::ofstream(root + "/DOCS/BVTQVOL.CFG", std::ios::binary) << std::string(2012, 'c');
    }

    // Initialised from home_, which belongs to the base class and so is constructed before this
    // member.
    TgtdPeer tgtd_{home_ / "tgtd.log"};
    std::string image_;
};

// The process's processor time so far, in seconds: what a busy wait burns.
double ProcessorSeconds() {
    // This clock adds up all threads of the process, so a spinning helper thread counts too. The
    // target is a process of its own and does not.
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A target that stops answering, goes on, dies and comes back: each request
// ends within its own time without burning the processor, a dead target
// fails requests as a unit that does not answer selection (the tape's "not
// ready"), and the first request once it answers again logs in again.
TEST_F(TapePeer, RequestsToAVanishedOrDeadTargetEndInTimeAndOneBackServesAgain) {
    DWORD error = 0;
    auto unit = MakeIscsiBackend(Url(), &error, kTapeInitiator);
    ASSERT_TRUE(unit) << error;
    auto inquire = [&](ULONG timeoutSeconds) {
        // An INQUIRY command whose fifth byte asks for 96 bytes, the size of the data buffer. The
        // two have to be changed together.
        const UCHAR cdb[6] = {0x12, 0, 0, 0, 96, 0};
        UCHAR data[96] = {};
        return unit->Execute({}, cdb, 6, ScsiDirection::In, data, 96, timeoutSeconds);
    };
    ASSERT_EQ(inquire(10).srbStatus, SRB_STATUS_SUCCESS);
    using Clock = std::chrono::steady_clock;

    // Stopped: the socket stays open and nothing answers; the request's own
    // time ends it.
    tgtd_.Freeze();
    double cpu = ProcessorSeconds();
    Clock::time_point start = Clock::now();
    const ScsiOutcome frozen = inquire(2);
    EXPECT_EQ(frozen.srbStatus, SRB_STATUS_TIMEOUT);
    // The request may take 2 seconds; the limit of 6 leaves room for giving up on the session and
    // for a slow machine. The processor limit below catches a wait that polls in a tight loop.
    EXPECT_LT(SecondsSince(start), 6.0);
    EXPECT_LT(ProcessorSeconds() - cpu, 0.5);
    // Going on, it answers the next request, on a new session.
    tgtd_.Thaw();
    EXPECT_EQ(inquire(10).srbStatus, SRB_STATUS_SUCCESS);

    // A request under way when the target dies ends then, long before its time.
    tgtd_.Freeze();
    // Sent from another thread because this one has to kill the target while the request is
    // waiting.
    auto pending = std::async(std::launch::async, [&] { return inquire(60); });
    // Gives the request time to get under way. The target is frozen, so it cannot be answered in
    // the meantime.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Taken just before the kill, so the limit below measures how soon the death is noticed, not
    // how long the request had been waiting.
    start = Clock::now();
    tgtd_.Kill();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_EQ(pending.get().srbStatus, SRB_STATUS_SELECTION_TIMEOUT);
    EXPECT_LT(SecondsSince(start), 5.0);

    // Dead: new requests fail at once, and nothing spins meanwhile.
    cpu = ProcessorSeconds();
    start = Clock::now();
    // Each request would be allowed 30 seconds, yet all three together must end within 5. That is
    // possible only if a refused connection ends the request without using up its time.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(inquire(30).srbStatus, SRB_STATUS_SELECTION_TIMEOUT) << i;
    EXPECT_LT(SecondsSince(start), 5.0);
    // Half a second with no request at all, so that processor time burnt between requests is
    // counted as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(ProcessorSeconds() - cpu, 0.5);
    // Built on the same unit, so the check after the restart shows that an existing tape object
    // goes on working without being made again.
    ScsiTape tape(unit);
    EXPECT_EQ(TapeError(tape.Rewind()), ERROR_NOT_READY);

    StartTarget();
    EXPECT_EQ(inquire(10).srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(tape.Ready(), ERROR_SUCCESS);
}

TEST_F(TapePeer, RecordsReadBackAtTheirSizeWithTheWholeSense) {
    auto tape = Connect();
    ASSERT_TRUE(tape);
    // Large and small records alternate, and each gets its own seed. Every read below asks for the
    // largest size and must still come back with exactly the record that was written.
    const std::vector<size_t> sizes = {TAPE_RECORD_BYTES, 100, 3000, 65536, 1};
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::vector<BYTE> data = Pattern(sizes[i], static_cast<BYTE>(i));
        ASSERT_TRUE(tape->Write(data.data(), static_cast<DWORD>(data.size())).good) << sizes[i];
    }
    ASSERT_TRUE(tape->WriteFilemarks(1).good);
    ASSERT_TRUE(tape->Rewind().good);
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::vector<BYTE> record;
        ASSERT_EQ(tape->ReadRecord(&record, TAPE_RECORD_BYTES), ERROR_SUCCESS) << sizes[i];
        EXPECT_EQ(record, Pattern(sizes[i], static_cast<BYTE>(i))) << sizes[i];
    }

    // Asked for more or for less than the record: incorrect length, the
    // residue in the information field, valid; the record is passed.
    ASSERT_TRUE(tape->Rewind().good);
    // Steps over the first record, so the next read meets the one of 100 bytes.
    ASSERT_TRUE(tape->Space(TapeSpaceCode::Blocks, 1).good);
    std::vector<BYTE> buffer(TAPE_RECORD_BYTES);
    TapeOutcome longer = tape->Read(buffer.data(), TAPE_RECORD_BYTES);
    ASSERT_TRUE(longer.checkCondition);
    EXPECT_EQ(longer.sense.Key(), SENSE_KEY_NO_SENSE);
    EXPECT_TRUE(longer.sense.IncorrectLength());
    EXPECT_FALSE(longer.sense.Filemark());
    EXPECT_TRUE(longer.sense.InformationValid());
    // The residue is the length asked for minus the length of the record, so it is positive when
    // too much was asked for.
    EXPECT_EQ(longer.sense.Information(), LONG(TAPE_RECORD_BYTES - 100));
    TapeOutcome shorter = tape->Read(buffer.data(), 50);
    ASSERT_TRUE(shorter.checkCondition);
    EXPECT_TRUE(shorter.sense.IncorrectLength());
    // The read before passed the 100-byte record, so this one meets the 3000-byte record. The
    // residue is 50 - 3000 = -2950, which is why the information field must be read as a signed
    // number.
    EXPECT_EQ(shorter.sense.Information(), 50 - 3000);
    EXPECT_EQ(TapeError(shorter), ERROR_INVALID_BLOCK_LENGTH);
}

TEST_F(TapePeer, FilemarksAndTheEndOfDataComeBackAsSense) {
    auto tape = Connect();
    ASSERT_TRUE(tape);
    const std::vector<BYTE> data = Pattern(TAPE_RECORD_BYTES, 1);
    // Lays down record, mark, record, mark, with nothing after the second mark.
    for (int set = 0; set < 2; ++set) {
        ASSERT_TRUE(tape->Write(data.data(), TAPE_RECORD_BYTES).good);
        ASSERT_TRUE(tape->WriteFilemarks(1).good);
    }
    ASSERT_TRUE(tape->Rewind().good);
    std::vector<BYTE> buffer(TAPE_RECORD_BYTES);
    for (int set = 0; set < 2; ++set) {
        EXPECT_TRUE(tape->Read(buffer.data(), TAPE_RECORD_BYTES).good);
        // Meeting the mark also moves the tape past it, so the next round of the loop reads the
        // second record without any spacing.
        const TapeOutcome mark = tape->Read(buffer.data(), TAPE_RECORD_BYTES);
        ASSERT_TRUE(mark.checkCondition);
        EXPECT_EQ(mark.sense.Key(), SENSE_KEY_NO_SENSE);
        EXPECT_EQ(mark.sense.Asc(), 0x00);
        EXPECT_EQ(mark.sense.Ascq(), 0x01);
        EXPECT_TRUE(mark.sense.Filemark());
        EXPECT_EQ(TapeError(mark), ERROR_FILEMARK_DETECTED);
    }
    // Behind the last mark nothing was ever written. That is reported with a sense key of its own,
    // so a reader can tell the end of the data from the end of a file.
    const TapeOutcome end = tape->Read(buffer.data(), TAPE_RECORD_BYTES);
    ASSERT_TRUE(end.checkCondition);
    EXPECT_EQ(end.sense.Key(), SENSE_KEY_BLANK_CHECK);
    EXPECT_EQ(TapeError(end), ERROR_NO_DATA_DETECTED);

    // Spacing to the end of data puts the next record after the last mark.
    ASSERT_TRUE(tape->Rewind().good);
    ASSERT_TRUE(tape->Space(TapeSpaceCode::EndOfData, 0).good);
    const std::vector<BYTE> third = Pattern(200, 3);
    ASSERT_TRUE(tape->Write(third.data(), 200).good);
    ASSERT_TRUE(tape->Rewind().good);
    // Passes both marks from the start of the tape, so the read below must return the 200-byte
    // record if it was written in the right place.
    ASSERT_TRUE(tape->Space(TapeSpaceCode::Filemarks, 2).good);
    std::vector<BYTE> record;
    ASSERT_EQ(tape->ReadRecord(&record, TAPE_RECORD_BYTES), ERROR_SUCCESS);
    EXPECT_EQ(record, third);
}

TEST_F(TapePeer, FixedBlocksWorkAfterModeSelect) {
    auto tape = Connect();
    ASSERT_TRUE(tape);
    // From here on, lengths are counted in blocks of 512 bytes: the write below puts down 4 of
    // them, 2048 bytes in all.
    ASSERT_TRUE(tape->SetBlockSize(512).good);
    const std::vector<BYTE> data = Pattern(4 * 512, 9);
    ASSERT_TRUE(tape->WriteFixed(data.data(), 4, 512).good);
    ASSERT_TRUE(tape->WriteFilemarks(1).good);
    ASSERT_TRUE(tape->Rewind().good);
    std::vector<BYTE> back(4 * 512);
    const TapeOutcome read = tape->ReadFixed(back.data(), 4, 512);
    ASSERT_TRUE(read.good);
    EXPECT_EQ(back, data);
    // All four blocks have been read, so asking for one more runs into the filemark.
    const TapeOutcome mark = tape->ReadFixed(back.data(), 1, 512);
    ASSERT_TRUE(mark.checkCondition);
    EXPECT_TRUE(mark.sense.Filemark());
}

TEST_F(TapePeer, PastTheEarlyWarningWritesGoOnWithTheEndOfMediumFlag) {
    // A tape of one megabyte.
    fs::remove(image_);
    tgtd_.Kill();
    // Made while the target is down and under the same path, so StartTarget serves the small tape
    // in place of the one from SetUp.
    ASSERT_EQ(RunTool({kTgtimg, "--op", "new", "--device-type", "tape", "--barcode=TESS02",
                       "--size=1", "--type=data", "--file=" + image_},
                      tgtd_.log()),
              0);
    StartTarget();
    auto tape = Connect();
    ASSERT_TRUE(tape);
    const std::vector<BYTE> data = Pattern(TAPE_RECORD_BYTES, 5);
    TapeOutcome last;
    int written = 0;
    // The bound of 200 keeps the loop finite if no warning ever comes; the assertion after it then
    // fails and says how many records were written.
    for (; written < 200; ++written) {
        last = tape->Write(data.data(), TAPE_RECORD_BYTES);
        if (!last.good) break;
    }
    ASSERT_TRUE(last.checkCondition) << "no warning in " << written << " records";
    EXPECT_GT(written, 90);  // about a megabyte went on before it
    EXPECT_EQ(last.sense.Key(), SENSE_KEY_NO_SENSE);
    EXPECT_TRUE(last.sense.EndOfMedium());
    // The record was written: a warning, not a failure.
    EXPECT_EQ(TapeError(last), ERROR_SUCCESS);
    EXPECT_TRUE(tape->WriteFilemarks(1).good);
    ASSERT_TRUE(tape->Rewind().good);
    std::vector<BYTE> record;
    // The loop above broke off before counting the record that drew the warning, so there are
    // written + 1 records on the tape. With written = 100, the indexes 0 to 100 must all read
    // back.
    for (int i = 0; i <= written; ++i) {
        ASSERT_EQ(tape->ReadRecord(&record, TAPE_RECORD_BYTES), ERROR_SUCCESS) << i;
        EXPECT_EQ(record, data) << i;
    }
    EXPECT_EQ(tape->ReadRecord(&record, TAPE_RECORD_BYTES), ERROR_FILEMARK_DETECTED);
}

TEST_F(TapePeer, BackupSetsAppendAfterTheLastAndStartAnewWithout) {
    UseIscsiTape();
    MakeVolumeFolders("E");
    MakeVolumeFolders("F");
    Backup("ntbackup backup E:\\\\MODDOCS E:\\\\DOCS /d VOL001");
    // /a appends behind the first set, and the quotes keep the name with a space together as one
    // description.
    Backup("ntbackup backup F:\\\\MODDOCS F:\\\\DOCS /a /d \"VOL 002\"");
    EXPECT_EQ(TqTapeList(), "Set 1: VOL001\nSet 2: VOL 002\n");
    setenv("TZ", "UTC", 1);
    const std::string files = TqTapeList({"2"});
    EXPECT_NE(files.find("50000"), std::string::npos) << files;
    EXPECT_NE(files.find("DOCS/0/0/1.IMG"), std::string::npos) << files;
    EXPECT_NE(files.find("MODDOCS/"), std::string::npos) << files;

    const std::string into = home_ / "restored";
    fs::create_directories(into);
    const ProgramResult r = RunProgram("tqtape", {"extract", "2", into});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Slurp(into + "/DOCS/0/0/1.IMG"), std::string(50000, 'd'));
    EXPECT_TRUE(fs::is_directory(into + "/MODDOCS"));

    // Without /a the backup starts at the beginning of the tape, and the two earlier sets must no
    // longer be listed.
    Backup("ntbackup backup E:\\\\DOCS /d ANEW");
    EXPECT_EQ(TqTapeList(), "Set 1: ANEW\n");
}

TEST_F(TapePeer, TheSetsSurviveARestartOfTheTarget) {
    UseIscsiTape();
    MakeVolumeFolders("E");
    Backup("ntbackup backup E:\\DOCS /d BEFORE");
    Backup("ntbackup backup E:\\DOCS /a /d AGAIN");
    // The image is not made again, so whatever is listed afterwards must have reached the file
    // before the target was killed.
    tgtd_.Kill();
    StartTarget();
    EXPECT_EQ(TqTapeList(), "Set 1: BEFORE\nSet 2: AGAIN\n");
    // Appending now has to find the end of the existing sets on a target that has only just
    // started.
    Backup("ntbackup backup E:\\MODDOCS /a /d AFTER");
    EXPECT_EQ(TqTapeList(), "Set 1: BEFORE\nSet 2: AGAIN\nSet 3: AFTER\n");
}

}  // namespace
