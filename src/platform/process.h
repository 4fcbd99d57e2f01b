// Processes: spawn with an argument vector (never through a shell), wait with
// a time-out, exit codes, the program's own image path, the file-version
// stamp, process exit, and the command map that runs the command texts the
// system builds. Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/nttypes.h"
#include "platform/sync.h"

struct SpawnOptions {
    // Linux paths; empty keeps the parent's. stdout and stderr files are
    // created or truncated. SpawnProcess returns only once they are open, so
    // a FIFO nobody else opens would block it.
    std::string stdin_path;
    std::string stdout_path;
    std::string stderr_path;
    bool stderr_to_stdout = false;
    std::string working_directory;
    // "NAME=VALUE" entries added to (or replacing in) the parent's environment.
    std::vector<std::string> environment;
    // Descriptors of this process that become the child's input or output in
    // place of a path (a pipe's end); -1 for none.
    int stdin_fd = -1;
    int stdout_fd = -1;
};

// Starts argv[0] (a path, or a name looked up on PATH) with exactly these
// arguments. Returns a process handle, or null with the last error set. The
// handle is signaled when the process ends (WaitForSingleObject and
// WaitForMultipleObjects take it).
HANDLE SpawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// WaitForSingleObject on a process handle: WAIT_OBJECT_0 once it has ended,
// WAIT_TIMEOUT after `milliseconds`, WAIT_FAILED for another kind of handle.
DWORD WaitForProcess(HANDLE process, DWORD milliseconds);

// STILL_ACTIVE while the process runs; its exit status once it has ended;
// 128 + N for a process ended by signal N; TerminateProcess's code.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code);
BOOL TerminateProcess(HANDLE process, DWORD exit_code);
DWORD GetProcessId(HANDLE process);
DWORD GetCurrentProcessId();
// The pseudo handle that stands for the calling process wherever a process
// handle is taken; it needs no closing.
HANDLE GetCurrentProcess();

// A process's memory figures, in bytes, as NT's process status call gives
// them. Linux keeps what fills the fields it names: the page faults (minor
// and major), the resident set and its peak, and the private data as the
// page-file usage (whose peak Linux does not keep: the same figure). The
// paged and non-paged pool quotas have no Linux counterpart and stay 0.
struct PROCESS_MEMORY_COUNTERS {
    DWORD cb;
    DWORD PageFaultCount;
    SIZE_T PeakWorkingSetSize;
    SIZE_T WorkingSetSize;
    SIZE_T QuotaPeakPagedPoolUsage;
    SIZE_T QuotaPagedPoolUsage;
    SIZE_T QuotaPeakNonPagedPoolUsage;
    SIZE_T QuotaNonPagedPoolUsage;
    SIZE_T PagefileUsage;
    SIZE_T PeakPagefileUsage;
};
// The calling process (GetCurrentProcess) or a process handle of
// SpawnProcess; `size` must hold the structure (ERROR_INSUFFICIENT_BUFFER).
// FALSE with ERROR_INVALID_HANDLE for another handle, ERROR_ACCESS_DENIED
// when its figures cannot be read.
BOOL GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD size);

// The running program's Linux path (the module handle must be null).
DWORD GetModuleFileNameA(void* module, LPSTR buffer, DWORD size);
std::string ModulePath();

// The four 16-bit numbers of a program's file-version stamp (major, minor,
// build, revision), read from the file alone. Errors: ERROR_FILE_NOT_FOUND,
// ERROR_BAD_EXE_FORMAT (not an ELF file), ERROR_RESOURCE_TYPE_NOT_FOUND (no
// stamp). A path starting with '/' is a Linux path; others are NT paths.
struct FileVersion {
    WORD major = 0, minor = 0, build = 0, revision = 0;
};
DWORD GetFileVersionStamp(const std::string& path, FileVersion* version);

// The 8-bit status a process ends with: 0 for 0, the status itself for 1 to
// 254, 255 for anything larger.
int ExitStatusByte(DWORD status);

// Ends the process: runs the registered flush hooks, flushes stdio, prints a
// non-zero status in full on stderr, and ends with _exit, so global objects
// are never destroyed under threads that still run.
[[noreturn]] void ExitProcess(DWORD status);
void AtProcessExit(std::function<void()> flush);

// Crash ends: the access-violation signal with its default action (a core
// dump where the system keeps them), a breakpoint trap, or abort. Handlers the
// program installed for these signals are set back first, so the end is sure.
[[noreturn]] void RaiseAccessViolation();
[[noreturn]] void DebugBreak();

// ---- Command map --------------------------------------------------------
// Splits a command text into arguments as NT's C runtime does: blanks
// separate, double quotes group, 2n backslashes before a quote give n and the
// quote, 2n+1 give n and a literal quote. Nothing else is special.
std::vector<std::string> SplitCommandLine(const std::string& text);

// A program of the command map: either a handler in this process, given the
// arguments after the program name, or a Linux program run with posix_spawn.
using CommandHandler = std::function<DWORD(const std::vector<std::string>& args)>;
void RegisterCommandHandler(const std::string& name, CommandHandler handler);
// `program` is run with `fixed_args` followed by the command's own arguments.
void RegisterCommandProgram(const std::string& name, const std::string& program,
                            const std::vector<std::string> fixed_args = {});

// Runs a command text through the map: "cmd /c" in front is dropped, the
// program is found by its name without regard to case or a ".exe", ".com",
// ".bat" or ".cmd" ending. "echo |" before the program gives it one empty
// line on its input; any other '|', '&', '<' or '>' outside quotes refuses
// the text with ERROR_INVALID_PARAMETER (no text reaches a shell). A program
// the map does not know fails with ERROR_FILE_NOT_FOUND; the program's exit
// status comes back in exit_code.
BOOL RunCommandText(const std::string& text, DWORD timeout_ms, LPDWORD exit_code);
// The name the map finds a command text's program by: lower case, without
// its folder or ending, after "cmd /c" and "echo |" ("format" for
// "cmd /c echo | C:\WINNT\FORMAT.COM F: /Q"); empty for an empty text.
std::string CommandProgramName(const std::string& text);

// ---- Command texts ------------------------------------------------------
// An argument as it goes into a command text, so SplitCommandLine gives it
// back whole: as it is unless it is empty or holds a blank, a quote, or one
// of | & < > (which the command interpreter would act on); else quoted by
// the C runtime's rules (backslashes doubled only before a quote or the
// closing quote).
std::string QuoteCommandArgument(const std::string& arg);

// Fills a template's "%s" in order, each with one argument quoted as above;
// "%%" is one '%'. Another '%' sequence, or more "%s" than arguments, is
// refused with ERROR_INVALID_PARAMETER: the template is registry text, never
// a format. Arguments left over are not used (as printf leaves them).
DWORD ExpandCommandTemplate(const std::string& text, const std::vector<std::string>& args,
                            std::string* out);

// The message formatter's form: "%1" to "%99" become insertion N, a list of
// arguments each quoted as above and separated by one blank; "%%" is one
// '%'. Another '%' sequence, or an insertion not given, is refused with
// ERROR_INVALID_PARAMETER; a result longer than max_chars with
// ERROR_INSUFFICIENT_BUFFER.
DWORD FormatCommandMessage(const std::string& text,
                           const std::vector<std::vector<std::string>>& inserts,
                           size_t max_chars, std::string* out);
