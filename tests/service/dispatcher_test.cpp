// The dispatcher and one request's work through it, with an engine that needs no model: lines are
// made up, reading takes as long as the test says, and the test can hold an engine at a gate.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/dispatcher.h"
#include "service/recognize.h"
#include "service_harness.h"

namespace ocrdesk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the fake engines do and what they saw, shared by all engines of one dispatcher.
struct Script {
  // The number of boxes FindLines makes up, whatever the picture shows.
  std::size_t lines = 1;
  std::chrono::milliseconds readTime{0};
  std::set<std::size_t> blankLines;     // read as nothing
  std::size_t throwOnLine = SIZE_MAX;   // ReadLine throws failure there
  // Must be set whenever throwOnLine names a line that will be read, since rethrowing a null
  // exception_ptr is undefined.
  std::exception_ptr failure;
  bool gateFind = false;                // FindLines waits until Open()

  // Counted before the gate, so a test that sees it leave zero knows a worker has taken the
  // request and is in FindLines.
  std::atomic<int> finds{0};
  // Counted when a read starts, so reads that are stopped or throw are included.
  std::atomic<int> reads{0};
  std::atomic<int> reading{0};
  std::atomic<int> mostReadingAtOnce{0};
  // Engines add to enginesThatRead under this mutex, and open is set and waited for under it.
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  // Addresses serve only as identities; the size of the set is the number of different engines
  // that read a line.
  std::set<const void*> enginesThatRead;

  // The flag changes under the lock, so a waiter cannot miss the wake-up between testing it and
  // going to sleep. It is never reset: once open, the gate lets later calls straight through.
  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Engines keep a reference to the Script, so a test declares the script before the dispatcher and
// it is destroyed after it.
class FakeEngine : public Engine {
public:
  explicit FakeEngine(Script& script) : script_(script) {}

  std::shared_ptr<const PageLayout> FindLines(const PreparedPicture& picture, const Stop& stop) override {
    // Comes before the count, so a request that is ended here does not show up in finds.
    stop.Check();
    ++script_.finds;
    if (script_.gateFind) {
      std::unique_lock lock(script_.mutex);
      // The wait looks only at open, not at the stop, so a gated test has to call Open() before it
      // waits for the held request.
      script_.changed.wait(lock, [&] { return script_.open; });
    }
    // Boxes are left, top, width, height. Tops go up by 10 per line, and the widths fall short of
    // the picture's by 0, 7, 14, 21, 4 and so on (i * 7 % 24).
    auto layout = std::make_shared<PageLayout>();
    // Lines of several lengths, so that the order they are read in is not their reading order.
    for (std::size_t i = 0; i < script_.lines; ++i)
      layout->lines.push_back({0, static_cast<int>(i) * 10, picture.grey.width - static_cast<int>(i * 7 % 24), 8});
    return layout;
  }

  LineReading ReadLine(const PageLayout& layout, std::size_t line, const Stop& stop) override {
    const int now = ++script_.reading;
    // Raises the maximum without a lock. A failed exchange reloads seen: with now = 3, if another
    // thread has stored 4 meanwhile, 3 > 4 is false and the loop ends without lowering it.
    for (int seen = script_.mostReadingAtOnce; now > seen && !script_.mostReadingAtOnce.compare_exchange_weak(seen, now);) {
    }
    {
      std::lock_guard lock(script_.mutex);
      script_.enginesThatRead.insert(this);
    }
    ++script_.reads;
    const auto until = Clock::now() + script_.readTime;
    // Sleeps in steps of 1 ms so that a deadline or a cancellation cuts the read short.
    while (Clock::now() < until && !stop.Reached())
      std::this_thread::sleep_for(1ms);
    // Must come before the check and the rethrow below: leaving by an exception first would keep
    // this read counted as running.
    --script_.reading;
    stop.Check();
    if (line == script_.throwOnLine) std::rethrow_exception(script_.failure);
    // An empty reading stands for a box without text, and such a line is missing from the outcome.
    if (script_.blankLines.count(line)) return {};
    return {{{"line " + std::to_string(line) + " at " + std::to_string(layout.lines.at(line).top), layout.lines.at(line)}}};
  }

private:
  Script& script_;
};

// A real PNG, because the upload is decoded before the fake engine is asked for lines.
PictureUpload SmallPicture() {
  const std::string bytes = test::ReadFileBytes(OCRDESK_TEST_DATA "/pngsuite/basn0g08.png");
  return {"png", std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

// The time runs from this call, so waiting in the queue uses it up too. Without a flag only the
// deadline can end the request.
Stop Within(std::chrono::milliseconds time, std::shared_ptr<const std::atomic<bool>> cancelled = nullptr) {
  return Stop(Clock::now() + time, std::move(cancelled));
}

// Submits one request; the future is ready once its done has run.
std::future<RecognitionOutcome> Submit(Dispatcher& dispatcher, Stop stop, PictureUpload upload = SmallPicture()) {
  // A promise cannot be copied, so the callback shares it, which also keeps it alive until the
  // answer comes. The future is taken first because a refusal may run the callback before
  // RecognizeUpload returns. A second call of the callback would make set_value throw.
  auto promise = std::make_shared<std::promise<RecognitionOutcome>>();
  auto future = promise->get_future();
  RecognizeUpload(dispatcher, std::move(upload), {}, std::move(stop),
                  [promise](RecognitionOutcome outcome) { promise->set_value(std::move(outcome)); });
  return future;
}

// Every engine made by this maker shares the one script, which is captured by reference.
Dispatcher::EngineMaker Fakes(Script& script) {
  return [&script] { return std::make_unique<FakeEngine>(script); };
}

std::string Describe(const RecognitionOutcome& outcome) {
  return outcome.error ? std::string("error: ") + outcome.error->what()
                       : std::to_string(outcome.lines.size()) + " lines";
}

TEST(Dispatcher, ReadsTheLinesOfOnePictureOnSeveralEnginesAndKeepsTheirOrder) {
  Script script;
  script.lines = 12;
  script.readTime = 40ms;
  script.blankLines = {3, 7};
  // At most four engines, with room for eight waiting requests. One engine alone would need 12 *
  // 40 = 480 ms, long enough for others to join in.
  Dispatcher dispatcher(4, 8, Fakes(script));
  const RecognitionOutcome outcome = Submit(dispatcher, Within(20s)).get();
  ASSERT_FALSE(outcome.error) << Describe(outcome);
  ASSERT_EQ(outcome.lines.size(), 10u);
  std::size_t expected = 0;
  for (const auto& line : outcome.lines) {
    if (script.blankLines.count(expected)) ++expected;
    EXPECT_EQ(line.words, "line " + std::to_string(expected) + " at " + std::to_string(expected * 10));
    EXPECT_EQ(line.location.top, static_cast<int>(expected) * 10);
    ++expected;
  }
  // Blank lines are read as well, so this is 12 although only 10 come back.
  EXPECT_EQ(script.reads, 12);
  EXPECT_GE(script.mostReadingAtOnce, 2);
  EXPECT_GE(script.enginesThatRead.size(), 2u);
  EXPECT_LE(dispatcher.engines(), 4u);
}

// The longest lines go out first, so a long line read last does not leave the other workers idle.
TEST(LongestFirst, LinesGoOutByCostOrLengthOverThicknessTiesInReadingOrder) {
  // Without usable costs the order follows the longer side over the shorter: 400 by 40 scores 10
  // and 200 by 10 scores 20, so the smaller box goes first. Boxes with no thickness must still get
  // an order.
  struct Case {
    const char* name;
    std::vector<LineBox> lines;
    std::vector<std::size_t> order;
  } cases[] = {
      {"none", {}, {}},
      {"by length", {{0, 0, 100, 10}, {0, 20, 300, 10}, {0, 40, 200, 10}}, {1, 2, 0}},
      {"thin and short beats thick and long", {{0, 0, 400, 40}, {0, 50, 200, 10}}, {1, 0}},
      {"a column's length is its height", {{0, 0, 10, 300}, {20, 0, 200, 10}}, {0, 1}},
      {"ties keep their order", {{0, 0, 100, 10}, {0, 20, 300, 10}, {0, 40, 100, 10}, {0, 60, 300, 10}}, {1, 3, 0, 2}},
      {"empty boxes", {{0, 0, 0, 0}, {0, 0, 5, 0}}, {1, 0}},
  };
  for (const Case& c : cases) {
    PageLayout layout;
    layout.lines = c.lines;
    EXPECT_EQ(LongestFirst(layout), c.order) << c.name;
  }
  // An engine that knows better (several short lines read as one entry) says what each costs.
  PageLayout packed;
  // By shape the boxes score 30, about 1.7 and 20, which gives 0, 2, 1. The costs set next lift
  // the second box to the front.
  packed.lines = {{0, 0, 300, 10}, {0, 20, 100, 60}, {0, 90, 200, 10}};
  packed.costs = {30, 40, 20};
  EXPECT_EQ(LongestFirst(packed), (std::vector<std::size_t>{1, 0, 2}));
  packed.costs = {1, 2};
  EXPECT_EQ(LongestFirst(packed), (std::vector<std::size_t>{0, 2, 1})) << "costs that do not fit are not used";
}

TEST(Dispatcher, MakesEnginesOnlyWhenWorkFindsEveryWorkerBusy) {
  Script script;
  Dispatcher dispatcher(4, 8, Fakes(script));
  // The constructor makes the first engine itself, before there is any work.
  EXPECT_EQ(dispatcher.engines(), 1u);
  // Each request is waited for before the next is sent, so one worker is enough for all five.
  for (int i = 0; i < 5; ++i)
    ASSERT_FALSE(Submit(dispatcher, Within(20s)).get().error);
  EXPECT_EQ(dispatcher.engines(), 1u);

  // Changed only while no request is outstanding, since engines read these fields without a lock.
  script.lines = 20;
  script.readTime = 20ms;
  ASSERT_FALSE(Submit(dispatcher, Within(20s)).get().error);
  EXPECT_GT(dispatcher.engines(), 1u);
  EXPECT_LE(dispatcher.engines(), 4u);
}

TEST(Dispatcher, AFullQueueAnswersBusyAtOnceAndTheQueuedRequestsAreServed) {
  Script script;
  script.gateFind = true;
  // One worker and two places in the queue; the request being worked on takes up neither place.
  Dispatcher dispatcher(1, 2, Fakes(script));
  auto running = Submit(dispatcher, Within(20s));
  // The first request must have left the queue before the others come, or it would still hold a
  // place and the second waiting one would be refused.
  while (script.finds == 0)
    std::this_thread::sleep_for(1ms);
  auto first = Submit(dispatcher, Within(20s));
  auto second = Submit(dispatcher, Within(20s));
  auto refused = Submit(dispatcher, Within(20s));
  // Refused before the engine is free: the answer is there without waiting.
  ASSERT_EQ(refused.wait_for(0s), std::future_status::ready);
  const RecognitionOutcome busy = refused.get();
  ASSERT_TRUE(busy.error);
  EXPECT_EQ(busy.error->fault(), RequestFault::Overloaded);
  // Has to come before the futures are waited for, because the only worker is held at the gate.
  script.Open();
  for (auto* future : {&running, &first, &second}) {
    const RecognitionOutcome outcome = future->get();
    EXPECT_FALSE(outcome.error) << Describe(outcome);
    EXPECT_EQ(outcome.lines.size(), 1u);
  }
}

TEST(Dispatcher, ARequestThatWouldWaitPastItsDeadlineIsRefusedAtOnce) {
  Script script;
  script.readTime = 100ms;
  // The queue of 64 is far larger than the number of requests, so a refusal here comes from the
  // expected wait and not from a full queue.
  Dispatcher dispatcher(1, 64, Fakes(script));
  // The dispatcher learns what a request takes from the ones it served, not from those that missed
  // their deadline in the queue (taken before it knew any better) and so took no time at all.
  auto first = Submit(dispatcher, Within(20s));
  // These wait behind a read of 100 ms with only 50 ms each, so they are accepted and then expire
  // in the queue.
  std::vector<std::future<RecognitionOutcome>> missed;
  for (int i = 0; i < 5; ++i)
    missed.push_back(Submit(dispatcher, Within(50ms)));
  ASSERT_FALSE(first.get().error);
  for (auto& future : missed)
    ASSERT_EQ(future.get().error->fault(), RequestFault::TimeLimit);
  ASSERT_FALSE(Submit(dispatcher, Within(20s)).get().error);
  // Ten at once, each with 450 ms: about five of them can be served in time.
  std::vector<std::future<RecognitionOutcome>> futures;
  int refusedAtOnce = 0;
  for (int i = 0; i < 10; ++i) {
    futures.push_back(Submit(dispatcher, Within(450ms)));
    // Ready straight after submitting means the request was turned away without waiting for the
    // worker.
    if (futures.back().wait_for(0s) == std::future_status::ready) ++refusedAtOnce;
  }
  int served = 0, refused = 0, late = 0;
  for (auto& future : futures) {
    const RecognitionOutcome outcome = future.get();
    if (!outcome.error) {
      ++served;
    } else if (outcome.error->fault() == RequestFault::Overloaded) {
      ++refused;
      EXPECT_GE(outcome.retryAfter, 1s);
    } else {
      EXPECT_EQ(outcome.error->fault(), RequestFault::TimeLimit) << Describe(outcome);
      ++late;
    }
  }
  // Every refusal must have come at submission; one found only after waiting in the queue would
  // make the counts differ.
  EXPECT_EQ(refusedAtOnce, refused);
  // At 100 ms each, one after another, four requests end by about 400 ms and a fifth would need
  // about 500, past the 450 ms limit. The bounds leave some room for scheduling.
  EXPECT_GE(refused, 3) << served << " served, " << late << " late";
  EXPECT_GE(served, 3) << refused << " refused, " << late << " late";
  EXPECT_LE(late, 1) << served << " served, " << refused << " refused";
}

TEST(Dispatcher, DrainingRefusesQueuedAndNewRequestsAtOnceAndLetsTheRunningOneFinish) {
  Script script;
  script.gateFind = true;
  Dispatcher dispatcher(1, 8, Fakes(script));
  auto running = Submit(dispatcher, Within(20s));
  // Draining before the worker has taken this request would refuse it along with the queued one.
  while (script.finds == 0)
    std::this_thread::sleep_for(1ms);
  auto queued = Submit(dispatcher, Within(20s));
  dispatcher.Drain();
  auto later = Submit(dispatcher, Within(20s));
  // The worker is still at the gate, so both answers must come from the refusal itself: one for a
  // request already queued, one for a request sent after Drain().
  for (auto* future : {&queued, &later}) {
    ASSERT_EQ(future->wait_for(0s), std::future_status::ready);
    const RecognitionOutcome outcome = future->get();
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->fault(), RequestFault::Overloaded);
  }
  script.Open();
  const RecognitionOutcome outcome = running.get();
  EXPECT_FALSE(outcome.error) << Describe(outcome);
  // Only the running request ever reached the engine.
  EXPECT_EQ(script.finds, 1);
}

TEST(Dispatcher, StopsBetweenLinesAtTheDeadlineOrWhenTheClientIsGone) {
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    bool cancelAfterStart;
  };
  // The second case has a limit of 20 s, so only the cancellation can end it within the 5 s
  // checked below.
  for (const Case c : {Case{"deadline", 150ms, false}, Case{"client gone", 20s, true}}) {
    Script script;
    script.lines = 40;
    script.readTime = 25ms;
    Dispatcher dispatcher(2, 8, Fakes(script));
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    const auto started = Clock::now();
    auto future = Submit(dispatcher, Within(c.limit, cancelled));
    if (c.cancelAfterStart) {
      // Waits until reading is under way, so that the cancellation falls among the lines and not
      // in the queue or in FindLines.
      while (script.reads < 2)
        std::this_thread::sleep_for(1ms);
      *cancelled = true;
    }
    const RecognitionOutcome outcome = future.get();
    ASSERT_TRUE(outcome.error) << c.name;
    // A client that has gone is reported with the same fault as a missed deadline.
    EXPECT_EQ(outcome.error->fault(), RequestFault::TimeLimit) << c.name;
    // Forty lines on two engines take half a second; stopping between lines ends far sooner.
    EXPECT_LT(script.reads, 30) << c.name;
    EXPECT_LT(Clock::now() - started, 5s) << c.name;
  }
}

TEST(Dispatcher, ARequestPastItsDeadlineBeforeItStartsNeverReachesTheEngine) {
  Script script;
  Dispatcher dispatcher(1, 8, Fakes(script));
  // The deadline is already 1 ms in the past when the request is submitted.
  const RecognitionOutcome outcome = Submit(dispatcher, Stop(Clock::now() - 1ms)).get();
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->fault(), RequestFault::TimeLimit);
  EXPECT_EQ(script.finds, 0);
}

TEST(Dispatcher, EngineFailuresBecomeTheRequestsErrorAndTheWorkersServeOn) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    RequestFault fault;
    std::string message;
  };
  // A RequestError keeps its own fault and message. Other exceptions become Internal with a fixed
  // text, so the "x" of the logic_error does not reach the reply.
  const std::vector<Case> cases = {
      {"request error", std::make_exception_ptr(RequestError(RequestFault::Internal, "The engine broke")),
       RequestFault::Internal, "The engine broke"},
      {"out of memory", std::make_exception_ptr(std::bad_alloc()), RequestFault::Internal,
       "The service ran out of memory on this picture"},
      {"anything else", std::make_exception_ptr(std::logic_error("x")), RequestFault::Internal,
       "The service failed on this picture"},
  };
  for (const auto& c : cases) {
    Script script;
    script.lines = 6;
    script.throwOnLine = 2;
    script.failure = c.failure;
    Dispatcher dispatcher(3, 8, Fakes(script));
    const RecognitionOutcome failed = Submit(dispatcher, Within(20s)).get();
    ASSERT_TRUE(failed.error) << c.name;
    EXPECT_EQ(failed.error->fault(), c.fault) << c.name;
    EXPECT_EQ(std::string(failed.error->what()), c.message) << c.name;
    // No line has this index, so the same dispatcher now gets a request without a failure and must
    // return all six lines.
    script.throwOnLine = SIZE_MAX;
    const RecognitionOutcome next = Submit(dispatcher, Within(20s)).get();
    EXPECT_FALSE(next.error) << c.name << ": " << Describe(next);
    EXPECT_EQ(next.lines.size(), 6u) << c.name;
  }
}

TEST(Dispatcher, APictureThatCannotBeReadNeverReachesTheEngine) {
  Script script;
  Dispatcher dispatcher(1, 8, Fakes(script));
  struct Case {
    const char* name;
    std::string bytes;
    RequestFault fault;
  };
  std::string truncated = test::ReadFileBytes(OCRDESK_TEST_DATA "/pngsuite/basn0g08.png");
  // The first half still begins as a PNG, so this fails for missing data and not for an unknown
  // format.
  truncated.resize(truncated.size() / 2);
  // The second case only claims its size: 65535 * 65535 is over four thousand million pixels,
  // which must be refused on the header's word.
  for (const Case& c : {Case{"not a picture", "plain words", RequestFault::NotPicture},
                        Case{"too many pixels", test::PngHeaderClaiming(65535, 65535), RequestFault::TooManyPixels},
                        Case{"truncated", truncated, RequestFault::NotPicture}}) {
    const RecognitionOutcome outcome =
        Submit(dispatcher, Within(20s), {"png", std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end())}).get();
    ASSERT_TRUE(outcome.error) << c.name;
    EXPECT_EQ(outcome.error->fault(), c.fault) << c.name;
  }
  // Checked once after all three cases, which share this script and dispatcher.
  EXPECT_EQ(script.finds, 0);
}

TEST(Dispatcher, WithoutAnEngineThereIsNoServiceAndALaterFailureOnlyStopsTheGrowth) {
  try {
    // The failure to make the first engine must leave the constructor with its message unchanged.
    Dispatcher dispatcher(4, 8, [] () -> std::unique_ptr<Engine> {
      throw std::runtime_error("Cannot read the model file det.onnx");
    });
    FAIL() << "a dispatcher without any engine was made";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot read the model file det.onnx");
  }

  Script script;
  script.lines = 8;
  script.readTime = 10ms;
  std::atomic<int> made{0};
  Dispatcher dispatcher(4, 8, [&]() -> std::unique_ptr<Engine> {
    // The first call sees 0 and gets an engine; every later one throws, so the dispatcher can
    // never grow past one.
    if (made++ > 0) throw std::runtime_error("out of memory for another engine");
    return std::make_unique<FakeEngine>(script);
  });
  std::vector<std::future<RecognitionOutcome>> replies;
  for (int i = 0; i < 4; ++i)
    replies.push_back(Submit(dispatcher, Within(20s)));
  for (auto& reply : replies) {
    const RecognitionOutcome outcome = reply.get();
    EXPECT_FALSE(outcome.error) << Describe(outcome);
    EXPECT_EQ(outcome.lines.size(), 8u);
  }
  EXPECT_EQ(dispatcher.engines(), 1u);
  // At least one more engine was attempted, so the count of 1 above comes from a failed growth and
  // not from a lack of work.
  EXPECT_GE(made, 2);
}

} // namespace
} // namespace ocrdesk
