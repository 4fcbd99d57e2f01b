// Runs a built program or an outside peer as a second process for the tests:
// argument vector in (no shell), exit code and captured output back; or a
// ChildProcess that runs beside the test until it is stopped.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

struct ProgramResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs ProgramPath(program) with args, feeding input on its standard input.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input = "");

// The same with an environment of its own: ours, with each "NAME=value" of
// changes put in (one thread may run it while another runs it too).
ProgramResult RunProgramWithEnvironment(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& changes);

// Runs any program found on PATH (an outside peer such as sqlite3).
ProgramResult RunPeer(const std::string& program, const std::vector<std::string>& args);

// Where a child's standard streams go.
struct ChildOptions {
    bool pipeIn = false;   // standard input from the test (InFd)
    bool pipeOut = false;  // standard output to the test (Out, OutFd)
    bool pipeErr = false;  // standard error to the test (Err, ErrFd)
    // Otherwise a stream goes to its file (appended to, or made anew with
    // truncate), else it is the test's own.
    std::string outFile, errFile;
    bool truncate = false;
    bool errToOut = false;  // standard error joins standard output
    bool searchPath = false;
    std::vector<std::string> environment;  // the child's whole environment; empty: ours
};

// A program running beside the test (a daemon, a decoder, a host): started
// from an argument vector (argv[0] is the path), signalled and reaped by the
// test. The destructor kills (SIGKILL) and reaps a child still running and
// closes its pipes, so a failed assertion leaves no process behind. One
// thread at a time.
class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    bool Running() const { return pid_ > 0 && !reaped_; }
    // The pipes' ends of the test (-1 when not piped), and the output pipes
    // as streams (owned by this object; closing one closes its descriptor).
    int InFd() const { return in_; }
    int OutFd() const { return out_; }
    int ErrFd() const { return err_; }
    FILE* Out();
    FILE* Err();
    // Closes the test's end of the input pipe, or of an output pipe.
    void CloseIn();
    void CloseOut();

    void Signal(int signal);
    // The exit code once the child has ended; -1 when a signal ended it.
    int Wait();
    // Whether it has ended, without waiting (reaped when it has).
    bool HasEnded();
    // Signal, then Wait.
    int Stop(int signal);

  private:
    void Reset();

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    int in_ = -1, out_ = -1, err_ = -1;
    FILE* outStream_ = nullptr;
    FILE* errStream_ = nullptr;
};
