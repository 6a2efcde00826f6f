// The pool OpenCV's loops run on: every task once, on no more threads than the spare cores allow.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engines/busy_workers.h"
#include "service/engines/ppocr/ppocr_threads.h"
#include "service/engines/thread_budget.h"

namespace ocrdesk {
namespace {

using test::BusyWorkers;

// What a loop's tasks saw: how often each ran, on which threads.
struct Tally {
  explicit Tally(int tasks) : runs(static_cast<std::size_t>(tasks)) {}
  std::vector<std::atomic<int>> runs;
  std::mutex mutex;
  std::set<std::thread::id> threads;

  static void Task(int start, int end, void* data) {
    auto& tally = *static_cast<Tally*>(data);
    for (int i = start; i < end; ++i)
      tally.runs[static_cast<std::size_t>(i)].fetch_add(1);
    std::lock_guard lock(tally.mutex);
    tally.threads.insert(std::this_thread::get_id());
  }
  bool EachOnce() const {
    for (const auto& n : runs)
      if (n.load() != 1) return false;
    return true;
  }
};

TEST(BudgetLoopPool, EveryTaskRunsOnceWhateverTheHelpersAndSpareCores) {
  struct Case {
    unsigned helpers, cores, busy;
    int tasks;
  } cases[] = {{0, 1, 0, 5}, {3, 4, 0, 1}, {3, 4, 0, 2}, {3, 4, 0, 1000}, {3, 4, 2, 1000},
               {3, 4, 4, 1000}, {7, 4, 0, 333}, {1, 8, 0, 64}};
  for (const Case& c : cases) {
    SetBudgetCores(c.cores);
    const BusyWorkers busy(c.busy);
    BudgetLoopPool pool(c.helpers);
    const WideWork wide;
    for (int round = 0; round < 20; ++round) {
      Tally tally(c.tasks);
      pool.parallel_for(c.tasks, &Tally::Task, &tally);
      ASSERT_TRUE(tally.EachOnce()) << c.helpers << " helpers, " << c.tasks << " tasks, round " << round;
    }
  }
}

// Each task waits until `expected` threads have come in (or a long time has passed), so the loop
// only finishes early when that many threads really ran it at once.
struct Gathering {
  explicit Gathering(std::size_t wanted, std::chrono::milliseconds longest = std::chrono::seconds(20))
      : expected(wanted), patience(longest) {}
  std::size_t expected;
  std::chrono::milliseconds patience;
  std::mutex mutex;
  std::condition_variable arrived;
  std::set<std::thread::id> threads;

  static void Task(int, int, void* data) {
    auto& g = *static_cast<Gathering*>(data);
    std::unique_lock lock(g.mutex);
    g.threads.insert(std::this_thread::get_id());
    g.arrived.notify_all();
    g.arrived.wait_for(lock, g.patience, [&] { return g.threads.size() >= g.expected; });
  }
};

// A lone request's loop takes every core; with workers busy it takes only those they leave, and
// none when they hold them all, so workers and loops never run more threads than the cores given.
TEST(BudgetLoopPool, ALoopRunsOnTheCallerAndTheCoresNoWorkerHolds) {
  struct Case {
    unsigned cores, busy;
    std::size_t threads;
  } cases[] = {{4, 0, 4}, {4, 1, 3}, {4, 2, 2}, {4, 3, 1}, {4, 5, 1}, {2, 0, 2}};
  for (const Case& c : cases) {
    SetBudgetCores(c.cores);
    const BusyWorkers busy(c.busy);
    BudgetLoopPool pool(c.cores - 1);
    const HeldCore mine; // the caller is a worker too
    const WideWork wide;
    Gathering gathering(c.threads);
    // More tasks than threads: a thread too many would show among them.
    pool.parallel_for(16, &Gathering::Task, &gathering);
    EXPECT_EQ(gathering.threads.size(), c.threads) << c.cores << " cores, " << c.busy << " other workers busy";
    if (c.threads == 1) {
      EXPECT_EQ(*gathering.threads.begin(), std::this_thread::get_id());
    }
  }
}

// Small work runs faster on one thread than on helpers woken for it.
TEST(BudgetLoopPool, OnlyWideWorkFansOut) {
  SetBudgetCores(4);
  BudgetLoopPool pool(3);
  // Each task waits a while for a second thread, which would come if the loop fanned out.
  Gathering narrow(2, std::chrono::milliseconds(100));
  pool.parallel_for(4, &Gathering::Task, &narrow);
  EXPECT_EQ(narrow.threads, std::set<std::thread::id>{std::this_thread::get_id()});
  {
    const WideWork wide;
    Gathering gathering(4);
    pool.parallel_for(16, &Gathering::Task, &gathering);
    EXPECT_EQ(gathering.threads.size(), 4u);
  }
  Gathering after(2, std::chrono::milliseconds(100));
  pool.parallel_for(4, &Gathering::Task, &after);
  EXPECT_EQ(after.threads, std::set<std::thread::id>{std::this_thread::get_id()}) << "only while the WideWork lives";
}

TEST(BudgetLoopPool, ATaskThatThrowsReachesTheCallerAfterTheOthersRan) {
  SetBudgetCores(4);
  BudgetLoopPool pool(3);
  const WideWork wide;
  struct Data {
    std::atomic<int> ran{0};
  } data;
  const auto task = [](int start, int end, void* p) {
    auto& d = *static_cast<Data*>(p);
    d.ran.fetch_add(end - start);
    if (start <= 7 && 7 < end) throw std::runtime_error("task 7");
  };
  EXPECT_THROW(pool.parallel_for(100, task, &data), std::runtime_error);
  EXPECT_EQ(data.ran.load(), 100);
  // The pool is whole afterwards.
  Tally tally(50);
  pool.parallel_for(50, &Tally::Task, &tally);
  EXPECT_TRUE(tally.EachOnce());
}

// Debian's OpenCV takes the pool under its own loops: a cv::parallel_for_ runs on its helpers.
TEST(BudgetLoopPool, OpenCvLoopsRunOnIt) {
  UseBudgetLoops(3);
  EXPECT_EQ(cv::getNumThreads(), 3);
  const WideWork wide;
  Gathering gathering(3);
  cv::parallel_for_(cv::Range(0, 12), [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i)
      Gathering::Task(i, i + 1, &gathering);
  });
  EXPECT_EQ(gathering.threads.size(), 3u);
  std::set<int> indices;
  std::mutex mutex;
  cv::parallel_for_(cv::Range(0, 64), [&](const cv::Range&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(mutex);
    indices.insert(cv::getThreadNum());
  });
  for (const int index : indices) {
    EXPECT_GE(index, 0);
    EXPECT_LT(index, 3);
  }
}

// Each item once, with the index of the pool thread it ran on, so each thread can keep a network.
TEST(BudgetLoopPool, SpreadItemsRunOnceEachWithTheirThreadsIndex) {
  UseBudgetLoops(3);
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{100}}) {
    std::vector<std::atomic<int>> runs(count);
    std::mutex mutex;
    std::map<int, std::set<std::thread::id>> threadsByIndex;
    SpreadOverSpareCores(count, [&](std::size_t item, int thread) {
      runs.at(item).fetch_add(1);
      std::lock_guard lock(mutex);
      threadsByIndex[thread].insert(std::this_thread::get_id());
    });
    for (std::size_t i = 0; i < count; ++i)
      EXPECT_EQ(runs[i].load(), 1) << count << " items, item " << i;
    for (const auto& [index, threads] : threadsByIndex) {
      EXPECT_GE(index, 0);
      EXPECT_LT(index, 3);
      EXPECT_EQ(threads.size(), 1u) << "index " << index << " is one thread";
    }
    const auto caller = threadsByIndex.find(0);
    if (caller != threadsByIndex.end()) {
      EXPECT_EQ(*caller->second.begin(), std::this_thread::get_id()) << "index 0 is the calling thread";
    }
  }
  // With two cores spare, a few slow items are spread over three threads.
  Gathering gathering(3);
  SpreadOverSpareCores(3, [&](std::size_t item, int) { Gathering::Task(static_cast<int>(item), 0, &gathering); });
  EXPECT_EQ(gathering.threads.size(), 3u);
}

} // namespace
} // namespace ocrdesk
