#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "service/engines/engine.h"

namespace ocrdesk {

struct DispatcherSettings {
  std::size_t workers = 0; // 0: DefaultWorkers
  std::size_t queueLength = 64;
};

// One request's work as the dispatcher runs it: a first step on one engine, then parts that any
// engine may run, several at once. The job reports its own failures; the dispatcher only runs it.
class DispatchedJob {
public:
  virtual ~DispatchedJob() = default;
  // Returns how many parts follow (0: none).
  virtual std::size_t Begin(Engine& engine) = 0;
  virtual void RunPart(Engine& engine, std::size_t part) = 0;
  // Once, after Begin and every part have returned.
  virtual void End() = 0;
  // Once, instead of all of the above, for a job taken off the queue unrun as the service stops.
  virtual void Refuse() = 0;
};

// Workers, each with its own engine, fed from a bounded queue. Bounding the queue, by its length and
// by the time the work ahead would take, is what keeps an overloaded service answering at once
// ("busy") instead of piling up requests that would miss their deadlines anyway. Engines are made when work finds every worker busy, up to the most asked for, so
// a service that is seldom used holds one; parts of a started job go before new jobs, so one large
// picture is spread over all of them.
class Dispatcher {
public:
  using EngineMaker = std::function<std::unique_ptr<Engine>()>;

  // Makes the first engine before returning, so a service that cannot make any fails at start with
  // what the maker threw. A later engine that cannot be made only stops the growth.
  Dispatcher(std::size_t maxWorkers, std::size_t queueLimit, EngineMaker makeEngine);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  using Clock = std::chrono::steady_clock;

  // false when every worker is busy and queueLimit jobs already wait, when the work ahead and the
  // job's own would take past its deadline (judged by the recent jobs' times), or once draining; the
  // job then never runs.
  bool TrySubmit(std::shared_ptr<DispatchedJob> job, Clock::time_point deadline = Clock::time_point::max());
  // When a refused job might be taken: the time the work now queued would take, at least a second.
  std::chrono::seconds RetryAfter() const;
  // From now on every job is refused, and those waiting are refused at once; those begun run on.
  void Drain();

  std::size_t engines() const;

private:
  struct Parts;
  struct Work;
  struct Queued {
    std::shared_ptr<DispatchedJob> job;
    Clock::time_point deadline;
  };

  void StartWorker(std::unique_ptr<Engine> engine);
  void Run(std::unique_ptr<Engine> engine);
  void RunJob(Engine& engine, Work& work);
  void RunPart(Engine& engine, Work& work);
  static void End(DispatchedJob& job);
  bool NextWork(std::unique_lock<std::mutex>& lock, Work& work);
  void GrowIfNeeded(std::unique_lock<std::mutex>& lock);
  Clock::duration WorkAhead() const;
  void Learn(const Parts& parts);

  const std::size_t maxWorkers_;
  const std::size_t queueLimit_;
  EngineMaker makeEngine_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Queued> queue_;
  std::deque<std::shared_ptr<Parts>> parts_; // jobs with parts not yet handed out, oldest first
  std::size_t pendingParts_ = 0;
  std::vector<std::thread> threads_;
  std::size_t engines_ = 0;
  std::size_t starting_ = 0;
  std::size_t idle_ = 0;
  std::size_t returning_ = 0;
  std::size_t busy_ = 0;
  bool growthFailed_ = false;
  bool stopping_ = false;
  bool draining_ = false;
  std::size_t running_ = 0;      // jobs begun and not ended
  Clock::duration typicalJob_{}; // worker time of one job, a moving average; zero until one ends
};

} // namespace ocrdesk
