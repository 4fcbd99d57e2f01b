// `Media`: a volume that counts its space. It owns the volume's ledger
// (parent: the set's budget; never freed, also when the volume goes), the
// cluster size and the last image number the VOLUME row carries. Thread
// safety as `Volume`.
#pragma once

#include "hss/volume.h"

constexpr DWORD MEDIA_FREE_SPACE_COUNTDOWN = 10;

class Media : public Volume {
  public:
    // The ledger starts with the stored space record, which the set's
    // budget then counts too.
    Media(const char* name, VolumeSet* volumeSet, const SpaceRecord& space, DWORD lastImageNumber,
          const FILETIME& tlm, BOOL addToList);
    ~Media() override;

    void SetClusterSize(DWORD bytes) override { clusterSize_ = bytes; }
    DWORD GetClusterSize() override { return clusterSize_.load(); }
    uquad* GetFreeSpace(uquad* out) override;
    Ledger* GetLedger() override { return ledger_; }
    DWORD GetImageNumber() override { return lastImageNumber_.load(); }
    DWORD GetReserved() override { return reserved_; }
    void MarkChanged() override;

  protected:
    DWORD reserved_ = 0;
    DWORD freeSpaceCountdown_ = MEDIA_FREE_SPACE_COUNTDOWN;  // Requires: lock held
    std::atomic<DWORD> clusterSize_{0};
    std::atomic<DWORD> lastImageNumber_;
    Ledger* ledger_;
};
