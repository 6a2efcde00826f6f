#pragma once

#include <opencv2/core/parallel/parallel_backend.hpp>

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ocrdesk {

// OpenCV's parallel loops run on this pool instead of the one OpenCV was built with (TBB in
// Debian), so that they keep to the thread budget: a loop begun inside a WideWork fans out to the
// cores no worker holds at the moment it starts (SpareCores), and runs on its own thread alone
// when there are none or outside a WideWork.
// OpenCV itself fans out one loop at a time, process-wide; a second loop begun meanwhile runs on
// its own thread. Each loop asks again, so a request that finds itself alone midway (its other
// lines read) takes the freed cores from its next loop on.
class BudgetLoopPool : public cv::parallel::ParallelForAPI {
public:
  // helpers: the threads that may join a loop besides the one that begins it.
  explicit BudgetLoopPool(unsigned helpers);
  ~BudgetLoopPool() override;
  BudgetLoopPool(const BudgetLoopPool&) = delete;
  BudgetLoopPool& operator=(const BudgetLoopPool&) = delete;

  void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override;
  // 0 on the thread that began the loop (and any thread not in the pool), 1.. on the helpers.
  int getThreadNum() const override;
  // The most threads one loop may run on; the loops' bodies cut their work into that many stripes
  // whether or not the cores are free, so results do not depend on the load.
  int getNumThreads() const override;
  int setNumThreads(int threads) override;
  const char* getName() const override { return "ocrdesk-budget"; }

private:
  struct Loop;
  void Help(int index);
  static void RunTasks(Loop& loop);

  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable left_;
  std::mutex running_;    // held by the one loop that fans out
  Loop* loop_ = nullptr;  // the loop helpers may join, under mutex_
  unsigned wanted_ = 0;   // helpers it may still take
  int threads_ = 1;
  bool stopping_ = false;
};

// While one lives, loops begun on the calling thread may fan out. The networks' layers are cut into
// as many stripes as the pool has threads whatever their size, and waking helpers for the small
// ones costs more than it gains: a short line or a direction window runs faster on one thread.
// So only work known to be large (a detection, a long line) asks for the spare cores.
class WideWork {
public:
  WideWork();
  ~WideWork();
  WideWork(const WideWork&) = delete;
  WideWork& operator=(const WideWork&) = delete;

private:
  bool before_;
};

// Calls body(item, thread) for every item in [0, count), spread over the calling thread and the
// spare cores as one WideWork loop: for many small pieces of work (a network run each) that are
// too small to fan out one by one. thread is the pool's index of the thread the call runs on (0:
// the calling one), so each thread can use a network of its own.
void SpreadOverSpareCores(std::size_t count, const std::function<void(std::size_t item, int thread)>& body);

// Puts a BudgetLoopPool of cores - 1 helpers under OpenCV's loops for the whole process. Call once,
// before OpenCV runs anything and before other threads start.
void UseBudgetLoops(unsigned cores);

} // namespace ocrdesk
