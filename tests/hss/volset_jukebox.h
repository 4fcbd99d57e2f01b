// For volume-set and listing tests: a jukebox drive with a real cabinet of
// slots, which volumes name as their cabinet device.
#pragma once

#include "hss/cabinet.h"
#include "hss/device.h"

class TestJukebox : public Device {
  public:
    explicit TestJukebox(const char* name = "JB1", WORD slots = 16)
        : Device(DEVICE_JUKEBOX, nullptr, name, nullptr), cabinet_(name, this) {
        cabinet_.SetSlotCount(slots);
    }

    Cabinet* GetCabinet() override { return &cabinet_; }
    Cabinet& cabinet() { return cabinet_; }

  private:
    Cabinet cabinet_;
};
