// ctest-labels: concurrency
// The request engine: what each failure of a changer becomes, on the waiting
// path (a private code) and on the pending path (a standard storage code),
// with the port completing in the caller's thread or on its worker.
#include <gtest/gtest.h>

#include <cstring>

#include "scripted_port.h"
#include "support/test_home.h"

namespace {

// Plays scripted port failures against a loaded driver and checks what each one leaves behind.
// Cases() gives one row per failure. The parameterised test runs the rows through one driver for
// each mix of path and completing thread, and compares the reply, attempts, pauses, error log,
// saved sense, queue release and pool balance. Since the rows share that driver, counters and logs
// are cleared before each request, and a row's requests must leave nothing that the next would
// inherit. Two separate tests cover the flags of a resend and a failed allocation.
struct LogRow {
    ULONG uniqueValue;
    NTSTATUS finalStatus;
};

// One failure and all that must follow from it. The same row serves both paths, so status,
// attempts and log may not depend on the path; only the pauses do.
struct Case {
    const char* name;
    // When the request is sent more often than the script has entries, the last entry answers
    // again. That is how one entry can account for five attempts.
    std::vector<ScsiOutcome> script;
    NTSTATUS status;
    // Counts every execution by the port, the first one included: 1 means no retry at all.
    int attempts;
    int pauses;  // on the waiting path; the pending path never pauses
    // One row for each attempt that is logged, in order. An attempt that will be retried carries
    // final status 0, and the last one carries the status the request ends with. Empty when the
    // failure is not logged.
    std::vector<LogRow> log;
    bool savedSense;  // the saved sense holds the script's last sense, else zeros
};

// A single entry is enough, because the last outcome of a script goes on answering.
std::vector<ScsiOutcome> Repeat(ScsiOutcome outcome) {
    return {outcome};
}

// Works on its own copy, so the outcome passed in keeps its queue setting. The engine has to
// release a queue frozen this way before it can resend.
ScsiOutcome Frozen(ScsiOutcome outcome) {
    outcome.freezeQueue = true;
    return outcome;
}

const NTSTATUS kIoErr = STATUS_IO_DEVICE_ERROR;

// SenseOutcome takes sense key, ASC and ASCQ, then the additional sense length and an
// incorrect-length mark. Read the numbers behind the status as attempts and pauses. Most retried
// failures use up five attempts, while a phase sequence failure gives up after three. "Becoming
// ready" expects five pauses for five attempts, so the waiting path pauses after the last failure
// as well.
std::vector<Case> Cases() {
    // Compare "manual intervention" with "not ready, short sense": both are 2/04/03, but the
    // second declares only 4 additional bytes, which do not reach ASC and ASCQ. The driver may
    // then not use these codes, so instead of "no media" after one attempt it reports a plain "not
    // ready" after five. The incorrect-length rows show the mark overriding what the key alone
    // would give: "recovered error" succeeds without it and fails with it.
    return {
        {"becoming ready every time",
         Repeat(SenseOutcome(2, 0x04, 0x01)),
         STATUS_DEVICE_NOT_READY,
         5,
         5,
         {},
         true},
        {"no medium",
         Repeat(SenseOutcome(2, 0x3A, 0x00)),
         STATUS_NO_MEDIA_IN_DEVICE,
         1,
         0,
         {},
         true},
        {"manual intervention",
         Repeat(SenseOutcome(2, 0x04, 0x03)),
         STATUS_NO_MEDIA_IN_DEVICE,
         1,
         0,
         {},
         true},
        {"format in progress",
         Repeat(SenseOutcome(2, 0x04, 0x04)),
         STATUS_DEVICE_NOT_READY,
         1,
         0,
         {},
         true},
        {"not ready, short sense",
         Repeat(SenseOutcome(2, 0x04, 0x03, 4)),
         STATUS_DEVICE_NOT_READY,
         5,
         0,
         {},
         true},
        {"selection time-out",
         Repeat(SrbOutcome(SRB_STATUS_SELECTION_TIMEOUT)),
         STATUS_DEVICE_NOT_CONNECTED,
         1,
         0,
         {{0x104, STATUS_DEVICE_NOT_CONNECTED}},
         false},
        {"hardware error",
         Repeat(SenseOutcome(4, 0x15, 0x01)),
         kIoErr,
         5,
         0,
         {{0x101, 0}, {0x101, 0}, {0x101, 0}, {0x101, 0}, {0x101, kIoErr}},
         true},
        {"recovered error",
         Repeat(SenseOutcome(1, 0x17, 0x01)),
         STATUS_SUCCESS,
         1,
         0,
         {{0x102, STATUS_SUCCESS}},
         true},
        {"recovered, incorrect length",
         Repeat(SenseOutcome(1, 0x00, 0x00, 10, true)),
         STATUS_INVALID_BLOCK_LENGTH,
         1,
         0,
         {{0x102, STATUS_INVALID_BLOCK_LENGTH}},
         true},
        {"no sense", Repeat(SenseOutcome(0, 0, 0)), kIoErr, 5, 0, {}, true},
        {"no sense, incorrect length",
         Repeat(SenseOutcome(0, 0, 0, 10, true)),
         STATUS_INVALID_BLOCK_LENGTH,
         1,
         0,
         {},
         true},
        {"medium error",
         Repeat(SenseOutcome(3, 0x11, 0x00)),
         STATUS_DEVICE_DATA_ERROR,
         1,
         0,
         {{0x100, STATUS_DEVICE_DATA_ERROR}},
         true},
        {"empty source",
         Repeat(SenseOutcome(5, 0x3B, 0x0E)),
         STATUS_INVALID_DEVICE_REQUEST,
         5,
         0,
         {},
         true},
        {"invalid field",
         Repeat(SenseOutcome(5, 0x24, 0x00)),
         STATUS_INVALID_DEVICE_REQUEST,
         1,
         0,
         {},
         true},
        {"bad element address",
         Repeat(SenseOutcome(5, 0x21, 0x01)),
         STATUS_NONEXISTENT_SECTOR,
         1,
         0,
         {},
         true},
        {"logical unit not supported",
         Repeat(SenseOutcome(5, 0x25, 0x00)),
         STATUS_NO_SUCH_DEVICE,
         1,
         0,
         {},
         true},
        {"vendor illegal request",
         Repeat(SenseOutcome(5, 0xA7, 0x00)),
         STATUS_INVALID_DEVICE_REQUEST,
         1,
         0,
         {},
         true},
        {"unit attention once",
         {SenseOutcome(6, 0x29, 0x00), ScsiOutcome{}},
         STATUS_SUCCESS,
         2,
         0,
         {},
         true},
        {"data protect",
         Repeat(SenseOutcome(7, 0x27, 0x00)),
         STATUS_MEDIA_WRITE_PROTECTED,
         1,
         0,
         {},
         true},
        {"vendor sense key", Repeat(SenseOutcome(0xB, 0x5A, 0x01)), kIoErr, 5, 0, {}, true},
        {"reservation conflict",
         Repeat(SrbOutcome(SRB_STATUS_ERROR, SCSISTAT_RESERVATION_CONFLICT)),
         STATUS_DEVICE_BUSY,
         1,
         0,
         {},
         false},
        {"busy without sense",
         Repeat(SrbOutcome(SRB_STATUS_ERROR, SCSISTAT_BUSY)),
         STATUS_DEVICE_NOT_READY,
         5,
         0,
         {},
         false},
        {"unreadable sense",
         Repeat(SrbOutcome(SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION)),
         kIoErr,
         5,
         0,
         {},
         false},
        {"time-out", Repeat(SrbOutcome(SRB_STATUS_TIMEOUT)), STATUS_IO_TIMEOUT, 5, 0, {}, false},
        {"aborted", Repeat(SrbOutcome(SRB_STATUS_ABORTED)), STATUS_IO_TIMEOUT, 5, 0, {}, false},
        {"invalid request",
         Repeat(SrbOutcome(SRB_STATUS_INVALID_REQUEST)),
         STATUS_INVALID_DEVICE_REQUEST,
         1,
         0,
         {},
         false},
        {"invalid LUN",
         Repeat(SrbOutcome(SRB_STATUS_INVALID_LUN)),
         STATUS_NO_SUCH_DEVICE,
         1,
         0,
         {},
         false},
        {"bus reset", Repeat(SrbOutcome(SRB_STATUS_BUS_RESET)), kIoErr, 5, 0, {}, false},
        {"data overrun",
         Repeat(SrbOutcome(SRB_STATUS_DATA_OVERRUN)),
         STATUS_DATA_OVERRUN,
         1,
         0,
         {},
         false},
        {"phase sequence failure",
         Repeat(SrbOutcome(SRB_STATUS_PHASE_SEQUENCE_FAILURE)),
         kIoErr,
         3,
         0,
         {},
         false},
        {"unknown request status",
         Repeat(SrbOutcome(0x3E)),
         kIoErr,
         5,
         0,
         {{0x103, 0}, {0x103, 0}, {0x103, 0}, {0x103, 0}, {0x103, kIoErr}},
         false},
        {"frozen queue, then success",
         {Frozen(SenseOutcome(4, 0x40, 0x80)), ScsiOutcome{}},
         STATUS_SUCCESS,
         2,
         0,
         {{0x101, 0}},
         true},
    };
}

// The test has no direct switch for the path; it chooses a control code that the driver handles in
// the wanted way.
enum class Path { Waiting, Pending };

struct Mode {
    Path path;
    // True lets the port complete requests on its worker thread, false in the thread that sent
    // them.
    bool worker;
};

class RequestEngine : public ::testing::TestWithParam<Mode> {
  protected:
    // Belongs to the fixture, so it is there before the driver is loaded in the test body and
    // outlasts it.
    TestHome home_;
};

// Searches from the end, because a later success does not wipe the sense of an earlier failure.
// For "unit attention once" the last entry has no sense, so the result is 6/29/00 from the first.
// A script without any sense gives zeros.
std::vector<UCHAR> LastSense(const std::vector<ScsiOutcome>& script) {
    for (auto it = script.rbegin(); it != script.rend(); ++it)
        if (it->senseValid) return std::vector<UCHAR>(it->sense, it->sense + SENSE_BUFFER_SIZE);
    return std::vector<UCHAR>(SENSE_BUFFER_SIZE, 0);
}

TEST_P(RequestEngine, InterpretsEveryFailure) {
    const Mode mode = GetParam();
    LoadedDriver loaded;
    // The unit sits at target 3, the number the log check below expects in dumpData[1].
    LoadDriver(loaded, {{Unit(3)}}, ScsiPortOptions{mode.worker});
    ASSERT_EQ(loaded.entryStatus, STATUS_SUCCESS);
    ASSERT_NE(loaded.changer, nullptr);
    // Taken after loading, so it counts the blocks the driver keeps for as long as it runs. Every
    // row must come back to this number.
    const std::size_t driverBlocks = KernelPoolOutstanding(kChangerPoolTag);

    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        loaded.backend->Script(c.script);
        // Loading the driver and the rows before have left counts, pauses, log entries and trace
        // entries. They are cleared here so that the checks below see this request only.
        loaded.backend->ResetCount();
        loaded.pauses.clear();
        KernelClearErrorLog();
        ScsiPortClearTrace(0);

        // Initialize Element Status waits; check-verify completes on its IRP.
        const ULONG code =
            mode.path == Path::Waiting ? IOCTL_CHANGER_INITIALIZE_ELEMENT_STATUS : 0x2D4800;
        const Reply reply = Control(loaded.changer, code, {}, 0);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(loaded.backend->executed(), c.attempts);
        if (mode.path == Path::Waiting) {
            EXPECT_EQ(loaded.pauses.size(), static_cast<std::size_t>(c.pauses));
            // All pauses have the same length; the wait does not grow from one attempt to the
            // next.
            for (LONGLONG p : loaded.pauses) EXPECT_EQ(p, 20'000'000);
        } else {
            // The becoming-ready row still expects its five attempts here, just without the five
            // pauses.
            EXPECT_TRUE(loaded.pauses.empty());
        }

        const auto log = KernelErrorLog();
        // Stops the test on a mismatch, since the loop reads both lists with the same index.
        ASSERT_EQ(log.size(), c.log.size());
        for (std::size_t i = 0; i < log.size(); ++i) {
            EXPECT_EQ(log[i].packet.UniqueErrorValue, c.log[i].uniqueValue) << "entry " << i;
            EXPECT_EQ(log[i].packet.FinalStatus, c.log[i].finalStatus) << "entry " << i;
            // Holds because logging, in the rows that log, begins with the first attempt and skips
            // none: the hardware error gives 0 to 4.
            EXPECT_EQ(log[i].packet.RetryCount, i) << "entry " << i;
            EXPECT_EQ(log[i].packet.DumpDataSize, 24);
            // The 24 bytes are six words of 4 bytes. The assertion guards the indexes up to 5 used
            // below.
            ASSERT_EQ(log[i].dumpData.size(), 6u);
            EXPECT_EQ(log[i].dumpData[1], 3u);  // target id
            // Finds the outcome that answered attempt i. With the one-entry hardware error script,
            // entry 4 gives min(4, 0) = 0, the repeated outcome.
            const ScsiOutcome& o = c.script[std::min(i, c.script.size() - 1)];
            // The log holds the status byte as the port returns it, with the flag bits for valid
            // sense and a frozen queue still in it, so they are added to the scripted status here.
            UCHAR srbStatus = o.srbStatus | (o.senseValid ? SRB_STATUS_AUTOSENSE_VALID : 0) |
                              (o.freezeQueue ? SRB_STATUS_QUEUE_FROZEN : 0);
            // The shift binds tighter than the "or": the request status fills bits 8 to 15 and the
            // SCSI status the low byte. The unknown status 0x3E thus shows up as 0x3E in the
            // second byte.
            EXPECT_EQ(log[i].dumpData[4], ULONG{srbStatus} << 8 | o.scsiStatus);
            if (o.senseValid) {
                // Key, ASC and ASCQ take one byte each, so the hardware error 4/15/01 reads
                // 0x041501. Without valid sense this word is left unchecked.
                EXPECT_EQ(log[i].dumpData[5],
                          ULONG{SenseKey(o.sense)} << 16 | ULONG{o.sense[12]} << 8 | o.sense[13]);
            }
            // The entry shows which request was under way: on the waiting path an internal one
            // without a control code, on the pending path the caller's own with its code.
            if (mode.path == Path::Waiting) {
                EXPECT_EQ(log[i].packet.MajorFunctionCode, IRP_MJ_INTERNAL_DEVICE_CONTROL);
                EXPECT_EQ(log[i].packet.IoControlCode, 0u);
            } else {
                EXPECT_EQ(log[i].packet.MajorFunctionCode, IRP_MJ_DEVICE_CONTROL);
                EXPECT_EQ(log[i].packet.IoControlCode, code);
            }
        }

        std::vector<UCHAR> expected = LastSense(c.script);
        // Zeros also prove that nothing is carried over: the selection time-out runs right after a
        // row that saved sense, and must not show that row's bytes.
        if (!c.savedSense) expected.assign(SENSE_BUFFER_SIZE, 0);
        // The short-sense case keeps ASC and ASCQ out of the saved copy too.
        if (c.script.back().senseValid && c.script.back().sense[7] < 5)
            expected[12] = expected[13] = 0;
        // Asked after the count and log checks, because it is itself another request to the same
        // driver.
        const Reply sense = Control(loaded.changer, IOCTL_CHANGER_SENSE_DATA, {}, 18);
        EXPECT_EQ(sense.status, STATUS_SUCCESS);
        EXPECT_EQ(Hex(sense.output), Hex(expected));

        // A frozen queue is released before anything else reaches the unit.
        const auto trace = ScsiPortTrace(0);
        if (c.script[0].freezeQueue) {
            // Just the first three entries matter: the failed request, the release and the resend.
            ASSERT_GE(trace.size(), 3u);
            EXPECT_EQ(trace[0].function, SRB_FUNCTION_EXECUTE_SCSI);
            EXPECT_EQ(trace[1].function, SRB_FUNCTION_RELEASE_QUEUE);
            EXPECT_EQ(trace[2].function, SRB_FUNCTION_EXECUTE_SCSI);
        }

        // Checked inside the loop, so a block or IRP that is not given back is blamed on the row
        // that kept it.
        EXPECT_EQ(KernelPoolOutstanding(kChangerPoolTag), driverBlocks);
        EXPECT_EQ(KernelPoolOutstanding(PoolTag("Irp ")), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, RequestEngine,
                         ::testing::Values(Mode{Path::Waiting, false}, Mode{Path::Waiting, true},
                                           Mode{Path::Pending, false}, Mode{Path::Pending, true}),
                         [](const auto& info) {
                             // The name is built from both settings, which keeps the four apart: a
                             // pending request completed by the worker runs as PendingOnWorker.
                             return std::string(info.param.path == Path::Waiting ? "Waiting"
                                                                                 : "Pending") +
                                    (info.param.worker ? "OnWorker" : "InCaller");
                         });

// The resends of the pending path drop queue actions and disconnects.
TEST(RequestEngineFlags, ResendsChangeFlagsAndCarryNoData) {
    TestHome home;
    LoadedDriver loaded;
    LoadDriver(loaded, {{Unit(3)}});
    // A unit attention is retried once and then succeeds, which gives exactly one first send and
    // one resend to compare.
    loaded.backend->Script({SenseOutcome(6, 0x29, 0), ScsiOutcome{}});
    ScsiPortClearTrace(0);
    EXPECT_EQ(Control(loaded.changer, 0x2D4800, {}, 0).status, STATUS_SUCCESS);
    const auto trace = ScsiPortTrace(0);
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].flags, SRB_FLAGS_DISABLE_SYNCH_TRANSFER);
    // The resend keeps the flag of the first send and adds the one against disconnecting.
    EXPECT_EQ(trace[1].flags, SRB_FLAGS_DISABLE_SYNCH_TRANSFER | SRB_FLAGS_DISABLE_DISCONNECT);
    EXPECT_EQ(trace[1].transferLength, 0u);
    EXPECT_EQ(trace[1].timeout, 900u);
}

// Without pool, nothing reaches the unit.
TEST(RequestEngineFlags, PoolExhaustionSendsNothing) {
    TestHome home;
    LoadedDriver loaded;
    LoadDriver(loaded, {{Unit(3)}});
    // Cleared after loading, so an empty trace at the end speaks for the two requests below.
    ScsiPortClearTrace(0);
    KernelInjectFailure("ExAllocatePoolWithTag", 0, 1);
    EXPECT_EQ(Control(loaded.changer, IOCTL_CHANGER_INITIALIZE_ELEMENT_STATUS, {}, 0).status,
              STATUS_INSUFFICIENT_RESOURCES);
    // Armed again, so that the pending path meets a failing allocation of its own after the
    // waiting path has used up the first.
    KernelInjectFailure("ExAllocatePoolWithTag", 0, 1);
    EXPECT_EQ(Control(loaded.changer, 0x2D4800, {}, 0).status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(ScsiPortTrace(0).empty());
    // A request refused for want of memory must still give back any IRP made for it.
    EXPECT_EQ(KernelPoolOutstanding(PoolTag("Irp ")), 0u);
}

}  // namespace
