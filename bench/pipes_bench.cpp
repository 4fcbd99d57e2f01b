// What a transfer pipe's overlapped writes cost against blocking ones: a
// server sends 1 MB and 64 MB in 60000-byte blocks to a client thread that
// reads them with the client library, each write either pending on the pipe
// engine and waited for beside an abort event (as a transfer thread does) or
// a plain blocking write. And what CopyFileData gains over a ReadFile and
// WriteFile loop of 60000-byte blocks copying a 64 MB file. Wall time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/home.h"
#include "platform/pipes.h"
#include "platform/sync.h"
#include "platform/zeppipe.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqerror.h"

namespace {

// Times two pairs of rival ways to move the same filled buffer: through a named pipe, and from one
// file to another. Send and Copy each hold both ways of their pair behind a bool, so setup,
// opening and closing are alike and only the transfer differs. In a pipe run the benchmark thread
// is the server and a fresh thread per iteration is the client, whose byte count is compared with
// what was sent. Failed steps go through Check to BenchFail.
constexpr DWORD kBlock = ZEP_TRANSFER_BLOCK;

// The error number is read here, after the condition was evaluated, so it describes the failure
// only if the failing call was the last to set it.
void Check(bool ok, const char* step) {
    if (ok) return;
    char text[160];
    std::snprintf(text, sizeof text, "pipes_bench: %s failed (error %u)", step,
                  static_cast<unsigned>(GetLastError()));
    BenchFail(text);
}

// Filled once, on the first call, then shared by the pipe writes and the source file. Its 64 MB
// equals the largest size registered for Send; a larger size would make Send read past the end.
const std::vector<BYTE>& Data() {
    static const std::vector<BYTE> data(64 << 20, 0x5A);
    return data;
}

// Waits for an overlapped operation beside the abort event, as a transfer
// thread does.
void Await(HANDLE pipe, BOOL started, OVERLAPPED* ov, HANDLE abort, DWORD* n) {
    // The operation was started while the arguments were evaluated. TRUE means it has already
    // completed, so there is nothing to wait for.
    if (started) return;
    Check(GetLastError() == ERROR_IO_PENDING || GetLastError() == ERROR_PIPE_CONNECTED, "start");
    // The client connected before ConnectNamedPipe was called. No operation is pending then, so
    // waiting for its event could block forever.
    if (GetLastError() == ERROR_PIPE_CONNECTED) return;
    const HANDLE both[2] = {ov->hEvent, abort};
    // Index 0 is the operation's event; a wake by the abort event returns WAIT_OBJECT_0 + 1 and
    // fails the check.
    Check(WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0, "wait");
    Check(GetOverlappedResult(pipe, ov, n, FALSE), "outcome");
}

void Send(benchmark::State& state, bool overlapped) {
    const size_t size = static_cast<size_t>(state.range(0));
    const std::string client = "\\\\" + ComputerName() + "\\pipe\\Tessard\\bench";
    // One OVERLAPPED serves the connect and the writes, so each operation must finish in Await
    // before the next starts.
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE abort = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    for (auto _ : state) {
        // Only one instance is allowed, so the handle must be closed at the end of each iteration
        // before the next create. The pipe is made before the reader starts, so that the client
        // finds it.
        HANDLE pipe =
            CreateNamedPipeA("\\\\.\\pipe\\Tessard\\bench",
                             PIPE_ACCESS_OUTBOUND | (overlapped ? FILE_FLAG_OVERLAPPED : 0),
                             PIPE_TYPE_BYTE, 1, kBlock, kBlock, 0, nullptr);
        Check(pipe != INVALID_HANDLE_VALUE, "create");
        ULONGLONG got = 0;
        std::thread reader([&] {
            Check(ZepPipeReceive(
                      client, [](const BYTE*, DWORD) { return true; }, &got) == 0,
                  "receive");
        });
        DWORD n = 0;
        if (overlapped) {
            Await(pipe, ConnectNamedPipe(pipe, &ov), &ov, abort, &n);
        } else {
            Check(ConnectNamedPipe(pipe, nullptr), "connect");
        }
        for (size_t at = 0; at < size; at += kBlock) {
            // The last block is the remainder: 1 MB is 1048576 bytes, so 17 blocks of 60000 leave
            // 28576 for the 18th.
            const DWORD block = static_cast<DWORD>(std::min<size_t>(kBlock, size - at));
            if (overlapped) {
                Await(pipe, WritePipe(pipe, Data().data() + at, block, &n, &ov), &ov, abort, &n);
            } else {
                Check(WritePipe(pipe, Data().data() + at, block, &n, nullptr), "write");
            }
        }
        DisconnectNamedPipe(pipe);
        // The reader fills got through a pointer, so it must have ended before the count is
        // compared.
        reader.join();
        Check(got == size, "all bytes");
        CloseHandle(pipe);
    }
    CloseHandle(ov.hEvent);
    CloseHandle(abort);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void BM_PipeSendOverlapped(benchmark::State& state) {
    Send(state, true);
}

void BM_PipeSendBlocking(benchmark::State& state) {
    Send(state, false);
}

void Copy(benchmark::State& state, bool inKernel) {
    // The source is written once per process, outside the timed loop, and both copy benchmarks
    // read it.
    static bool made = false;
    if (!made) {
        HANDLE h =
            CreateFileA("C:\\SOURCE.IMG", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD n;
        Check(h != INVALID_HANDLE_VALUE && WriteFile(h, Data().data(), 64 << 20, &n, nullptr),
              "source");
        CloseHandle(h);
        made = true;
    }
    std::vector<BYTE> buffer(kBlock);
    for (auto _ : state) {
        HANDLE from = CreateFileA("C:\\SOURCE.IMG", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        HANDLE to =
            CreateFileA("C:\\COPY.IMG", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        Check(from != INVALID_HANDLE_VALUE && to != INVALID_HANDLE_VALUE, "open");
        if (inKernel) {
            ULONGLONG copied = 0;
            Check(CopyFileData(from, to, &copied) && copied == (64u << 20), "copy");
        } else {
            DWORD n = 0, w = 0;
            // At end of file ReadFile succeeds with n at 0, so the count is what ends the loop.
            // Writing n bytes rather than kBlock keeps the short last block exact.
            while (ReadFile(from, buffer.data(), kBlock, &n, nullptr) && n > 0)
                Check(WriteFile(to, buffer.data(), n, &w, nullptr), "write");
        }
        CloseHandle(from);
        CloseHandle(to);
    }
    state.SetBytesProcessed(state.iterations() * (64 << 20));
}

void BM_CopyFileData(benchmark::State& state) {
    Copy(state, true);
}

void BM_ReadWriteLoop(benchmark::State& state) {
    Copy(state, false);
}

}  // namespace

// Real time is needed because the client's work and the waits for it do not show in this thread's
// CPU time.
BENCHMARK(BM_PipeSendBlocking)
    ->Arg(1 << 20)
    ->Arg(64 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipeSendOverlapped)
    ->Arg(1 << 20)
    ->Arg(64 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWriteLoop)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyFileData)->UseRealTime()->Unit(benchmark::kMillisecond);

// The pairs name benchmarks by their registered function names, so a renamed function must be
// renamed here too.
int main(int argc, char** argv) {
    return RunBenchmarks(
        argc, argv,
        {{"BM_PipeSendOverlapped", "BM_PipeSendBlocking"}, {"BM_CopyFileData", "BM_ReadWriteLoop"}},
        [] {
            SetEnvironmentVariableA(Settings::kServiceNameVariable, "Tessard");
            ErrorSetThreadName(ErrorThreadRecord(), "Bench");
        },
        [] {});
}
