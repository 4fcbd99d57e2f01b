/*
 * Starts programs with posix_spawn and collects their output and exit status. The Run helper
 * behind the three public functions is built on ChildProcess: it writes the input, closes that
 * pipe, reads both outputs until they end and only then waits. In ChildProcess, pid_ and reaped_
 * together decide whether the process may still be signalled or waited for, and status_ keeps the
 * result for later calls.
 */
#include "support/program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "support/test_home.h"

extern char** environ;

namespace {

ProgramResult Run(const std::string& path, const std::vector<std::string>& args,
                  const std::string& input, bool search,
                  const std::vector<std::string>& environment = {}) {
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.environment = environment;
    options.pipeIn = options.pipeOut = options.pipeErr = true;
    options.searchPath = search;
    ChildProcess child(argv, options);
    if (!child.Started()) throw std::runtime_error("cannot start " + path);
    // The child's input is small; write it whole, then read both outputs.
    for (size_t done = 0; done < input.size();) {
        ssize_t n = write(child.InFd(), input.data() + done, input.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // A program that reads to the end of its input would not finish while this end stayed open.
    child.CloseIn();
    ProgramResult r;
    pollfd fds[2] = {{child.OutFd(), POLLIN, 0}, {child.ErrFd(), POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    // Both pipes are served in one loop, since a child blocked on a full error pipe would never
    // end an output pipe read alone.
    while (open > 0) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up can arrive without POLLIN, and the read that returns 0 is what retires the
            // pipe.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                // poll ignores negative descriptors, so an ended pipe no longer wakes the loop.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    r.exitCode = child.Wait();
    return r;
}

void Close(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

}  // namespace

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input) {
    return Run(ProgramPath(program), args, input, false);
}

ProgramResult RunProgramWithEnvironment(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& changes) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // The equals sign is part of the comparison: a change "PATHX=1" does not match "PATH=", so
        // PATH stays.
        for (const std::string& c : changes)
            replaced = replaced || c.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), changes.begin(), changes.end());
    return Run(ProgramPath(program), args, "", false, environment);
}

ProgramResult RunPeer(const std::string& program, const std::vector<std::string>& args) {
    return Run(program, args, "", true);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    // Close-on-exec keeps the raw pipe ends out of the child, while the dup2 copies on 0, 1 and 2
    // stay open. A child that inherited the write end of its own input would never see that input
    // end.
    if ((options.pipeIn && pipe2(in, O_CLOEXEC) != 0) ||
        (options.pipeOut && pipe2(out, O_CLOEXEC) != 0) ||
        (options.pipeErr && pipe2(err, O_CLOEXEC) != 0)) {
        // Ends that were not opened are still -1, which Close skips.
        for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) Close(fd);
        return;
    }
    const int fileFlags = O_WRONLY | O_CREAT | (options.truncate ? O_TRUNC : O_APPEND);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipeIn) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (options.pipeOut)
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    else if (!options.outFile.empty())
        posix_spawn_file_actions_addopen(&actions, 1, options.outFile.c_str(), fileFlags, 0600);
    // The file actions run in the order added, so descriptor 1 already has its final target when 2
    // is copied from it. Joining wins over a pipe or file for standard error.
    if (options.errToOut)
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else if (options.pipeErr)
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    else if (!options.errFile.empty())
        posix_spawn_file_actions_addopen(&actions, 2, options.errFile.c_str(), fileFlags, 0600);
    std::vector<char*> args;
    // The pointers borrow from the caller's strings, which outlive the spawn call.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char** env = options.environment.empty() ? environ : envp.data();
    pid_t pid = -1;
    const int rc = argv.empty() ? EINVAL
                   : options.searchPath
                       ? posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env)
                       : posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here too; while the test held a write end, its own reads would
    // never reach the end.
    for (int* fd : {&in[0], &out[1], &err[1]}) Close(fd);
    // The error is the return value, and the object keeps pid_ at -1, so Started() is false and
    // Wait() gives -1.
    if (rc != 0) {
        for (int* fd : {&in[1], &out[0], &err[0]}) Close(fd);
        return;
    }
    pid_ = pid;
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
}

ChildProcess::~ChildProcess() {
    Reset();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept {
    *this = std::move(other);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The old child is killed and reaped first, so the swap hands the other object an empty
        // state.
        Reset();
        std::swap(pid_, other.pid_);
        std::swap(reaped_, other.reaped_);
        std::swap(status_, other.status_);
        std::swap(in_, other.in_);
        std::swap(out_, other.out_);
        std::swap(err_, other.err_);
        std::swap(outStream_, other.outStream_);
        std::swap(errStream_, other.errStream_);
    }
    return *this;
}

void ChildProcess::Reset() {
    if (Running()) Stop(SIGKILL);
    CloseIn();
    CloseOut();
    if (errStream_) std::fclose(errStream_);
    errStream_ = nullptr;
    Close(&err_);
    pid_ = -1;
    reaped_ = false;
    status_ = 0;
}

FILE* ChildProcess::Out() {
    // The stream takes over the descriptor rather than a copy, and later calls return the same
    // stream.
    if (!outStream_ && out_ >= 0) outStream_ = fdopen(out_, "r");
    return outStream_;
}

FILE* ChildProcess::Err() {
    if (!errStream_ && err_ >= 0) errStream_ = fdopen(err_, "r");
    return errStream_;
}

void ChildProcess::CloseIn() {
    Close(&in_);
}

void ChildProcess::CloseOut() {
    if (outStream_) {
        std::fclose(outStream_);
        outStream_ = nullptr;
        // fclose has already closed the descriptor, so Close below must not see its number again.
        out_ = -1;
    }
    Close(&out_);
}

void ChildProcess::Signal(int signal) {
    // Once a child is reaped its process ID can be given to another process, hence the check.
    if (Running()) ::kill(pid_, signal);
}

int ChildProcess::Wait() {
    if (pid_ <= 0) return -1;
    // A child can be reaped once only; later calls decode the stored status.
    if (!reaped_) {
        while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool ChildProcess::HasEnded() {
    // waitpid returns 0 while the child runs, so only a match with pid_ marks it reaped. The
    // status stays for a later Wait().
    if (Running() && waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
}

int ChildProcess::Stop(int signal) {
    // A child that ignores the signal keeps the Wait below blocked.
    Signal(signal);
    return Wait();
}
