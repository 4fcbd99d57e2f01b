// For the storage manager's stress cases: a watchdog that ends the process
// when a run hangs (a deadlock would otherwise hang the suite), and a
// document's property sheet as the table text a save stores.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "tqmisc/tqstring.h"
#include "tqmisc/uuid.h"
#include "tqqe/cprop.h"

class Watchdog {
  public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock hold(lock_);
              if (!done_.wait_for(hold, limit, [this] { return finished_; })) {
                  std::fprintf(stderr, "watchdog: the run hangs (a deadlock?)\n");
                  std::fflush(stderr);
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard hold(lock_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
    }

  private:
    std::mutex lock_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

inline std::string Properties(const Uuid& id, const char* name) {
    CProp sheet;
    sheet.SetUniqueID(id);
    sheet.SetDocumentName(name);
    sheet.SetClass(1);
    sheet.SetAccount("Default");
    CQString text;
    EXPECT_EQ(sheet.ToTable(text, PROP_TABLE_BOTH, nullptr), 0u);
    return text.GetText();
}
