/*
 * Keeps a given number of threads inside a HeldCore for as long as one object lives, for tests
 * that need other holders present.
 */
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "service/engines/thread_budget.h"

namespace ocrdesk::test {

// Threads that each hold a core until they are let go, as busy workers do.
class BusyWorkers {
public:
  explicit BusyWorkers(unsigned count) {
    for (unsigned i = 0; i < count; ++i)
      threads_.emplace_back([this] {
        const HeldCore held;
        std::unique_lock lock(mutex_);
        ++holding_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return done_; });
      });
    // Returns only once every thread holds its core, so the caller never sees a partial count; a
    // count of 0 passes at once.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return holding_ == count; });
  }
  ~BusyWorkers() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    // Joined before the members go, as the threads still use them.
    for (std::thread& t : threads_)
      t.join();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned holding_ = 0;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

} // namespace ocrdesk::test
