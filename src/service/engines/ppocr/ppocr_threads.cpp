/*
 * Runs OpenCV's parallel loops on a fixed set of helper threads, as many at a time as the core
 * budget allows. parallel_for publishes a Loop that lives on its own stack, wakes the helpers and
 * takes tasks from the same atomic counter as they do; it returns only once the helpers that
 * joined have left. One thread-local flag, raised by WideWork, decides whether a loop may fan out,
 * and another thread-local value tells a loop's body which thread it runs on.
 */
#include "service/engines/ppocr/ppocr_threads.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>

#include "service/engines/thread_budget.h"

namespace ocrdesk {

namespace {

thread_local int tPoolIndex = 0;
thread_local bool tWide = false;

} // namespace

struct BudgetLoopPool::Loop {
  FN_parallel_for_body_cb_t body = nullptr;
  void* data = nullptr;
  int tasks = 0;
  std::atomic<int> next{0};
  unsigned joined = 0; // helpers inside it, under the pool's mutex
  std::mutex failureMutex;
  std::exception_ptr failure;
};

BudgetLoopPool::BudgetLoopPool(unsigned helpers) : threads_(static_cast<int>(helpers) + 1) {
  for (unsigned i = 0; i < helpers; ++i)
    helpers_.emplace_back([this, i] { Help(static_cast<int>(i) + 1); });
}

BudgetLoopPool::~BudgetLoopPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& helper : helpers_)
    helper.join();
}

// Tasks are taken one at a time, so a helper that joins late, or a thread slowed by the rest of
// the machine, still leaves no one waiting long at the end.
void BudgetLoopPool::RunTasks(Loop& loop) {
  // The counter only has to hand out distinct numbers, so relaxed order is enough; the Loop's
  // other fields reach the helpers through the pool's mutex. Each thread ends on a number past the
  // last task: 3 tasks on 2 threads leave next at 5.
  for (int task; (task = loop.next.fetch_add(1, std::memory_order_relaxed)) < loop.tasks;) {
    try {
      loop.body(task, task + 1, loop.data);
    } catch (...) {
      std::lock_guard lock(loop.failureMutex);
      // The first failure is kept for parallel_for to rethrow and the remaining tasks still run.
      // An exception that left a helper's thread function would end the process.
      if (!loop.failure) loop.failure = std::current_exception();
    }
  }
}

void BudgetLoopPool::parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) {
  // The calling thread takes tasks too, so 3 tasks on a pool of 8 threads want 2 helpers at most.
  const unsigned most = std::min(static_cast<unsigned>(std::max(0, tasks - 1)), static_cast<unsigned>(threads_ - 1));
  const unsigned helpers = tWide ? std::min(SpareCores(), most) : 0u;
  std::unique_lock running(running_, std::try_to_lock);
  if (helpers == 0 || !running.owns_lock()) {
    body(0, tasks, data);
    return;
  }
  Loop loop;
  loop.body = body;
  loop.data = data;
  loop.tasks = tasks;
  {
    std::lock_guard lock(mutex_);
    loop_ = &loop;
    wanted_ = helpers;
  }
  wake_.notify_all();
  RunTasks(loop);
  {
    // Every task is taken; the helpers still inside finish theirs.
    std::unique_lock lock(mutex_);
    // Clearing loop_ under the mutex keeps a late helper from joining; the wait then covers those
    // already inside, because loop is gone once this function returns.
    loop_ = nullptr;
    wanted_ = 0;
    left_.wait(lock, [&] { return loop.joined == 0; });
  }
  if (loop.failure) std::rethrow_exception(loop.failure);
}

void BudgetLoopPool::Help(int index) {
  tPoolIndex = index;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || (loop_ != nullptr && wanted_ > 0); });
    if (stopping_) return;
    Loop& loop = *loop_;
    --wanted_;
    ++loop.joined;
    lock.unlock();
    {
      // The hold ends before joined is lowered, so the core is spare again by the time
      // parallel_for returns.
      const HeldCore held;
      RunTasks(loop);
    }
    lock.lock();
    if (--loop.joined == 0) left_.notify_all();
  }
}

WideWork::WideWork() : before_(tWide) {
  tWide = true;
}

WideWork::~WideWork() {
  tWide = before_;
}

int BudgetLoopPool::getThreadNum() const {
  return tPoolIndex;
}

int BudgetLoopPool::getNumThreads() const {
  return threads_;
}

int BudgetLoopPool::setNumThreads(int threads) {
  const int before = threads_;
  // Threads are not added after construction: with 3 helpers, a request for 8 gives 4.
  threads_ = std::clamp(threads, 1, static_cast<int>(helpers_.size()) + 1);
  return before;
}

void SpreadOverSpareCores(std::size_t count, const std::function<void(std::size_t item, int thread)>& body) {
  const WideWork wide;
  // One stripe per item: the items are few and each is worth a thread.
  cv::parallel_for_(
      cv::Range(0, static_cast<int>(count)),
      [&](const cv::Range& items) {
        for (int item = items.start; item < items.end; ++item)
          body(static_cast<std::size_t>(item), cv::getThreadNum());
      },
      static_cast<double>(count));
}

void UseBudgetLoops(unsigned cores) {
  cores = std::max(1u, cores);
  SetBudgetCores(cores);
  if (cores > 1) cv::parallel::setParallelForBackend(std::make_shared<BudgetLoopPool>(cores - 1), false);
  cv::setNumThreads(static_cast<int>(cores));
}

} // namespace ocrdesk
