// ctest-labels: concurrency
#include "platform/zeppipe.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/home.h"
#include "platform/pipes.h"
#include "platform/sync.h"
#include "support/test_home.h"

namespace {

constexpr char kServerName[] = "\\\\.\\pipe\\Tessard\\1a2b";

// The same pipe as kServerName, reached through the computer's own name instead of the dot that
// the server uses.
std::string ClientName() {
    return "\\\\" + ComputerName() + "\\pipe\\Tessard\\1a2b";
}

std::string Data(size_t size) {
    std::string data(size, '\0');
    // The pattern does not line up with runs of 60000 bytes: byte 0 is 0, while byte 60000 is 160
    // + 1 = 161 (modulo 256). A lost or swapped run therefore changes the data.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 + i / 60000);
    return data;
}

// The server's end of one transfer, as a transfer thread keeps it: one
// overlapped instance, ready once it waits for its client, every wait beside
// the abort event. Outbound it writes `data` in blocks; inbound it reads
// until the client closes. Its outcome is the last status it met.
class TransferServer {
  public:
    TransferServer(bool outbound, std::string data) : data_(std::move(data)) {
        // The pipe exists before the constructor returns, so a client may connect before the
        // thread has begun to wait. Only one instance is allowed, so a server must be destroyed
        // before the next one takes the name.
        pipe_ = CreateNamedPipeA(
            kServerName,
            (outbound ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED,
            PIPE_TYPE_BYTE, 1, ZEP_TRANSFER_BLOCK, ZEP_TRANSFER_BLOCK, 0, nullptr);
        EXPECT_NE(pipe_, INVALID_HANDLE_VALUE) << GetLastError();
        ov_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // Started last, because the thread uses the pipe, the event and the data at once. The
        // returned value replaces whatever Complete left in status_, so a broken pipe that ended
        // Receive normally becomes ERROR_SUCCESS.
        thread_ = std::thread([this, outbound] { status_ = outbound ? Send() : Receive(); });
    }
    ~TransferServer() {
        // The abort releases a thread that is still waiting. The handles are closed only after the
        // join, since a pending operation uses them until then.
        SetEvent(abort_);
        if (thread_.joinable()) thread_.join();
        CloseHandle(pipe_);
        CloseHandle(ov_.hEvent);
        CloseHandle(abort_);
    }

    // Waits for the thread; what it received and its last status.
    DWORD Finish(std::string* received = nullptr) {
        // The join comes before the reads because the thread writes received_ and status_ without
        // a lock. It sets no abort, so it returns only when the transfer has ended by itself, and
        // it can be called once per server.
        thread_.join();
        if (received) *received = received_;
        return status_;
    }

  private:
    // Waits for the pending operation or the abort: its count, or 0 with
    // the status in status_.
    bool Complete(BOOL started, DWORD* n) {
        // An operation that finished at once goes through the same wait and result call as a
        // pending one; only a real failure to start returns here.
        if (!started && GetLastError() != ERROR_IO_PENDING) {
            status_ = GetLastError();
            return false;
        }
        const HANDLE both[2] = {ov_.hEvent, abort_};
        // When both are signalled the lowest index is reported, so a finished operation wins over
        // the abort.
        if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) {
            CancelIoEx(pipe_, &ov_);
            // Cancelling only asks for the end. The operation may still use ov_ and the caller's
            // buffer, which in Receive is a local vector, so this waits until it is really over.
            GetOverlappedResult(pipe_, &ov_, n, TRUE);
            status_ = ERROR_OPERATION_ABORTED;
            return false;
        }
        if (!GetOverlappedResult(pipe_, &ov_, n, TRUE)) {
            status_ = GetLastError();
            return false;
        }
        return true;
    }

    DWORD Connect() {
        DWORD n;
        const BOOL connected = ConnectNamedPipe(pipe_, &ov_);
        // The client came in between the pipe's creation and this call. No operation is pending
        // then, so waiting for the event in Complete could hang.
        if (!connected && GetLastError() == ERROR_PIPE_CONNECTED) return ERROR_SUCCESS;
        return Complete(connected, &n) ? ERROR_SUCCESS : status_;
    }

    DWORD Send() {
        if (const DWORD e = Connect()) return e;
        // Empty data skips the loop and goes straight to the disconnect; otherwise the last block
        // holds just what remains.
        for (size_t at = 0; at < data_.size(); at += ZEP_TRANSFER_BLOCK) {
            const DWORD size =
                static_cast<DWORD>(std::min<size_t>(ZEP_TRANSFER_BLOCK, data_.size() - at));
            DWORD n = 0;
            if (!Complete(WritePipe(pipe_, data_.data() + at, size, &n, &ov_), &n)) return status_;
        }
        DisconnectNamedPipe(pipe_);
        return ERROR_SUCCESS;
    }

    DWORD Receive() {
        if (const DWORD e = Connect()) return e;
        std::vector<char> block(ZEP_TRANSFER_BLOCK);
        for (;;) {
            DWORD n = 0;
            if (!Complete(ReadPipe(pipe_, block.data(), ZEP_TRANSFER_BLOCK, &n, &ov_), &n)) {
                // A broken pipe is the end of the data.
                return status_ == ERROR_BROKEN_PIPE ? ERROR_SUCCESS : status_;
            }
            // A read may fill only part of the block, so only its n bytes are kept.
            received_.append(block.data(), n);
        }
    }

    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    OVERLAPPED ov_ = {};
    // Manual reset: once set it stays set, so later waits see the abort too.
    HANDLE abort_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::string data_, received_;
    DWORD status_ = ERROR_SUCCESS;
    std::thread thread_;
};

class ZepPipe : public HomeTest {
  protected:
    static HANDLE OpenFile(const char* name, DWORD access, DWORD disposition) {
        // Share mode 0 opens the file exclusively, so a test must close its own handle before it
        // calls Contents.
        HANDLE h = CreateFileA(name, access, 0, nullptr, disposition, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << name << ": " << GetLastError();
        return h;
    }

    static std::string Contents(const char* name) {
        HANDLE h = OpenFile(name, GENERIC_READ, OPEN_EXISTING);
        std::string out(GetFileSize(h, nullptr), '\0');
        DWORD n = 0;
        if (!out.empty()) ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &n, nullptr);
        CloseHandle(h);
        return out;
    }
};

}  // namespace

TEST_F(ZepPipe, AGetPipeIsReadToItsEnd) {
    // No data, one run of 60000 bytes, two runs, and two runs with 5 bytes left over.
    for (const size_t size : {size_t{0}, size_t{60000}, size_t{120000}, size_t{120005}}) {
        const std::string data = Data(size);
        TransferServer server(true, data);
        HANDLE out = OpenFile("C:\\OUT.IMG", GENERIC_WRITE, CREATE_ALWAYS);
        // Starts at 1 so that the empty transfer proves that the count was set to 0.
        ULONGLONG bytes = 1;
        EXPECT_EQ(ZepPipeReceiveToFile(ClientName(), out, &bytes), ERROR_SUCCESS) << size;
        CloseHandle(out);
        EXPECT_EQ(bytes, size);
        EXPECT_EQ(server.Finish(), ERROR_SUCCESS) << size;
        EXPECT_TRUE(Contents("C:\\OUT.IMG") == data) << size;
    }
}

TEST_F(ZepPipe, ASavePipeEndsWhenTheClientClosesIt) {
    for (const size_t size : {size_t{0}, size_t{120000}, size_t{120005}}) {
        const std::string data = Data(size);
        HANDLE in = OpenFile("C:\\IN.IMG", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
        DWORD n;
        if (size) {
            ASSERT_TRUE(WriteFile(in, data.data(), static_cast<DWORD>(size), &n, nullptr));
        }
        // Writing left the file pointer at the end; the send has to start from the first byte.
        SetFilePointer(in, 0, nullptr, FILE_BEGIN);
        TransferServer server(false, "");
        ULONGLONG bytes = 1;
        EXPECT_EQ(ZepPipeSendFile(ClientName(), in, &bytes), ERROR_SUCCESS) << size;
        CloseHandle(in);
        EXPECT_EQ(bytes, size);
        std::string received;
        EXPECT_EQ(server.Finish(&received), ERROR_SUCCESS) << size;
        EXPECT_TRUE(received == data) << size;
    }
}

TEST_F(ZepPipe, AClientThatStopsReadingEndsTheServersWrite) {
    // Forty blocks against a pipe created with buffers of one block, so the server still has data
    // to write when the client stops.
    TransferServer server(true, Data(40 * ZEP_TRANSFER_BLOCK));
    ULONGLONG bytes = 0;
    EXPECT_EQ(ZepPipeReceive(
                  ClientName(), [](const BYTE*, DWORD) { return false; }, &bytes),
              ERROR_OPERATION_ABORTED);
    // The callback refuses the first block it gets, yet that block is counted.
    EXPECT_GT(bytes, 0u);
    // The server ends because its client has gone, not through abort_, which is set only in the
    // destructor.
    EXPECT_EQ(server.Finish(), ERROR_NO_DATA);
}

TEST_F(ZepPipe, NamesThatAreNoTransferPipeAreRefused) {
    // Another computer, this computer with no server running, a drive path, and a share where the
    // pipe part should be.
    struct Case {
        std::string name;
        DWORD error;
    } cases[] = {
        {"\\\\ELSEWHERE99\\pipe\\Tessard\\1a2b", ERROR_BAD_NETPATH},
        {ClientName(), ERROR_FILE_NOT_FOUND},  // nobody serves it
        {"C:\\TEMP\\a.img", ERROR_INVALID_NAME},
        {"\\\\" + ComputerName() + "\\share\\a.img", ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        ULONGLONG bytes = 0;
        EXPECT_EQ(ZepPipeReceive(
                      c.name, [](const BYTE*, DWORD) { return true; }, &bytes),
                  c.error)
            << c.name;
    }
}

TEST_F(ZepPipe, TheChannelIsToldFromTheNameThatCameBack) {
    // An empty returned name means blocks, even when the sent name was empty too and the two are
    // equal. A pipe name is recognised with any of the hosts and letter cases listed here, and a
    // different plain path is unknown.
    struct Case {
        const char* sent;
        std::string returned;
        ZepChannel channel;
    } cases[] = {
        {"/home/ann/a.img", "/home/ann/a.img", ZepChannel::kClientPath},
        {"/home/ann/a.img", "", ZepChannel::kBlocks},
        {"/home/ann/a.img", ClientName(), ZepChannel::kPipe},
        {"ForcePipe", "\\\\server\\PIPE\\Tessard\\5f", ZepChannel::kPipe},
        {"ForceRPC", "", ZepChannel::kBlocks},
        {"", "", ZepChannel::kBlocks},
        {"/home/ann/a.img", "/home/ann/b.img", ZepChannel::kUnknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZepChannelOf(c.sent, c.returned), c.channel) << c.sent << " -> " << c.returned;
}
