// The console's control events (Ctrl+C, the console closing) and the
// process's command line. Ctrl+C is SIGINT and a close is SIGTERM; handlers
// run on a thread of their own, the last added first. Thread-safe.
#pragma once

#include <string>

#include "platform/nttypes.h"

constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_BREAK_EVENT = 1;
constexpr DWORD CTRL_CLOSE_EVENT = 2;

// Returns TRUE when it has dealt with the event; when no handler does, the
// process ends with status 0xC000013A, as NT ends it.
using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrl_type);
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

// Whether standard input is a terminal.
bool StdinIsTerminal();
// Whether a key press waits to be read on standard input, without reading
// it: the terminal is polled in non-canonical mode (so a key counts before
// its line ends) and set back. No terminal, or its end, counts as none.
bool ConsoleKeyWaiting();
// Writes the prompt to standard error and reads one line from the terminal
// on standard input with echo off (the end of the line not kept). FALSE at
// end of input.
bool ReadSecretLine(const char* prompt, std::string* line);

// The process's arguments joined as NT would show them: blanks between,
// an argument with a blank or a quote in quotes (inner quotes escaped).
LPCSTR GetCommandLineA();
