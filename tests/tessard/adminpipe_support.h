// For the administrator-pipe and console-command tests: the server program
// in administrator mode as a child process with its console in a file, a
// client of the pipe on a plain SOCK_SEQPACKET socket (sharing no code with
// the server's pipe layer), the independent reply decoder, and an emulated
// jukebox served by the changer program.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/jukeemu.h"
#include "platform/nttypes.h"
#include "support/program_runner.h"
#include "support/test_home.h"

// Little-endian request building.
class RequestBytes {
  public:
    explicit RequestBytes(DWORD code, size_t size = 4) : bytes_(size, 0) { Put(0, code); }
    RequestBytes& Put(size_t offset, DWORD value);
    RequestBytes& Text(size_t offset, const std::string& text);
    const std::vector<unsigned char>& Bytes() const { return bytes_; }

  private:
    std::vector<unsigned char> bytes_;
};

// One connection to the pipe; every call bounded by a 60 s time-out.
class PipeClient {
  public:
    explicit PipeClient(const std::string& socketPath);
    ~PipeClient();
    bool Connected() const { return fd_ >= 0; }
    // Sends one message and reads one reply; false when the server closed
    // the connection instead (or never answered).
    bool Transact(const std::vector<unsigned char>& request, std::vector<unsigned char>* reply);

  private:
    int fd_ = -1;
};

// The server program in administrator mode ("tessard NAME -I").
class AdminServer {
  public:
    AdminServer(const TestHome& home, const std::string& service);
    ~AdminServer();
    // Waits until the pipe answers a connection; false after 20 s.
    bool WaitReady();
    std::string SocketPath() const;
    // One request on a connection of its own.
    std::vector<unsigned char> Call(const RequestBytes& request);
    int Wait() { return child_.Wait(); }
    bool Running() { return !child_.HasEnded(); }
    std::string Console() const;

  private:
    const TestHome& home_;
    ChildProcess child_;
};

// The decoder's "field=value" lines of a reply to request `code`.
std::string Decode(const TestHome& home, DWORD code, const std::vector<unsigned char>& reply);

// Changer n of the emulator with the cartridges in its first slots, served
// by the changer program in a process of its own.
class JukeboxRig {
  public:
    ~JukeboxRig();
    // Changer 0 (port 0, target 1; drives E: and F: at targets 2 and 3).
    bool Make(int n, std::initializer_list<const char*> cartridges, WORD slots = 8);
    bool Serve(const TestHome& home);
    void Stop();

  private:
    ChildProcess host_;
};

// The Value of a registry value through tqreg, "" when missing.
std::string RegistryValue(const std::string& key, const std::string& name);
