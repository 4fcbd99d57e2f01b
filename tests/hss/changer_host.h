// For jukebox tests: the changer driver in the test's own process over the
// jukebox emulator's changers, serving "\\.\CHANGER<n>" as the changer
// program does, so the server's changer commands, the driver's pauses and
// the emulator's timings all run on the test's (virtual) clock.
#pragma once

#include "platform/jukeemu.h"
#include "platform/nttypes.h"

class ChangerHost {
  public:
    ChangerHost() = default;
    ~ChangerHost();
    ChangerHost(const ChangerHost&) = delete;
    ChangerHost& operator=(const ChangerHost&) = delete;

    // One SCSI port per emulated port in use, the driver's entry, and every
    // changer it made served; the NT status of the entry.
    LONG Start();
    void Stop();

  private:
    bool started_ = false;
};

// Removes every emulated changer (and its drives) of the home.
void RemoveChangers();

// A changer as most jukebox tests want it: changer n on port n, target 1,
// drives at targets 2 and 3 with letters E: and F: for changer 0 (none for
// the others).
JukeConfig TestChanger(int n = 0);
// Makes changer n with the configuration and cartridge ids in slots 10, 11,
// ...; false (with a failure recorded) when the emulator refuses.
bool MakeChanger(int n, const JukeConfig& config, std::initializer_list<const char*> cartridges);
