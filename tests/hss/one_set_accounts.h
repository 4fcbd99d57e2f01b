// For drive tests: a default account that exists and stores every
// compartment's documents into one volume set.
#pragma once

#include "hss/device.h"

class OneSetAccounts : public DefaultAccountHook {
  public:
    explicit OneSetAccounts(VolumeSet* set) : set_(set) {}
    bool DefaultAccountExists() override { return true; }
    VolumeSet* DefaultVolumeSet(Compartment*) override { return set_; }

  private:
    VolumeSet* set_;
};
