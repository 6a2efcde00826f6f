#include "service/dispatcher.h"

#include <algorithm>

#include "service/engines/thread_budget.h"

namespace ocrdesk {

struct Dispatcher::Parts {
  std::shared_ptr<DispatchedJob> job;
  std::size_t count = 0;
  std::size_t next = 0;       // the next part to hand out
  std::size_t unfinished = 0; // parts not yet returned
  Clock::duration workerTime{}; // of the parts returned, and the job's beginning
  Clock::time_point deadline;
};

// Either a job to begin or one part of a begun one.
struct Dispatcher::Work {
  std::shared_ptr<DispatchedJob> job;
  Clock::time_point deadline;
  std::shared_ptr<Parts> parts;
  std::size_t part = 0;
  bool returning = false; // set once the job has ended on this worker
};

Dispatcher::Dispatcher(std::size_t maxWorkers, std::size_t queueLimit, EngineMaker makeEngine)
    : maxWorkers_(std::max<std::size_t>(1, maxWorkers)), queueLimit_(queueLimit),
      makeEngine_(std::move(makeEngine)) {
  std::unique_ptr<Engine> first = makeEngine_();
  std::lock_guard lock(mutex_);
  engines_ = 1;
  ++starting_;
  StartWorker(std::move(first));
}

Dispatcher::~Dispatcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_)
    t.join();
}

std::size_t Dispatcher::engines() const {
  std::lock_guard lock(mutex_);
  return engines_;
}

bool Dispatcher::TrySubmit(std::shared_ptr<DispatchedJob> job, Clock::time_point deadline) {
  {
    std::unique_lock lock(mutex_);
    const std::size_t workers = growthFailed_ ? engines_ : maxWorkers_;
    const std::size_t free = workers > busy_ ? workers - busy_ : 0;
    if (stopping_ || draining_ || queue_.size() >= queueLimit_ + free) return false;
    // A job that finds a worker free starts at once; the others wait for the work ahead.
    const bool waits = busy_ + queue_.size() >= workers;
    if (waits && deadline - Clock::now() < WorkAhead()) return false;
    queue_.push_back({std::move(job), deadline});
    GrowIfNeeded(lock);
  }
  wake_.notify_one();
  return true;
}

// Until a new job would be done: the worker time of the jobs waiting, of those begun and of its
// own, over the workers. A begun job counts whole: under load most have only just begun, and a
// request told "busy" at once costs its client less than one answered 504 at its deadline.
Dispatcher::Clock::duration Dispatcher::WorkAhead() const {
  const std::size_t workers = std::max<std::size_t>(1, growthFailed_ ? engines_ : maxWorkers_);
  const auto ahead = typicalJob_ * (queue_.size() + running_ + 1);
  return ahead / static_cast<Clock::rep>(workers);
}

// A moving average, so the estimate follows the load's mix of pictures within a few jobs. A job
// that ended at its deadline was cut short (or never begun): its time says nothing of a job's.
void Dispatcher::Learn(const Parts& parts) {
  if (Clock::now() >= parts.deadline) return;
  const Clock::duration time = parts.workerTime;
  typicalJob_ = typicalJob_ == Clock::duration::zero() ? time : typicalJob_ + (time - typicalJob_) / 4;
}

std::chrono::seconds Dispatcher::RetryAfter() const {
  std::lock_guard lock(mutex_);
  const auto ahead = std::chrono::ceil<std::chrono::seconds>(WorkAhead());
  return std::max(ahead, std::chrono::seconds(1));
}

void Dispatcher::Drain() {
  std::deque<Queued> refused;
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
    refused.swap(queue_);
  }
  for (const Queued& queued : refused) {
    try {
      queued.job->Refuse();
    } catch (...) {
    }
  }
}

void Dispatcher::StartWorker(std::unique_ptr<Engine> engine) {
  threads_.emplace_back([this, engine = std::move(engine)]() mutable { Run(std::move(engine)); });
}

// One more engine for each piece of work that no idle, starting or returning worker will take.
void Dispatcher::GrowIfNeeded(std::unique_lock<std::mutex>&) {
  while (!growthFailed_ && !stopping_ && threads_.size() < maxWorkers_ &&
         idle_ + starting_ + returning_ < queue_.size() + pendingParts_) {
    ++starting_;
    StartWorker(nullptr);
  }
}

bool Dispatcher::NextWork(std::unique_lock<std::mutex>&, Work& work) {
  if (pendingParts_ > 0) {
    work.parts = parts_.front();
    work.part = work.parts->next++;
    --pendingParts_;
    if (work.parts->next == work.parts->count) parts_.pop_front();
    return true;
  }
  if (queue_.empty()) return false;
  work.job = std::move(queue_.front().job);
  work.deadline = queue_.front().deadline;
  queue_.pop_front();
  ++running_;
  return true;
}

void Dispatcher::Run(std::unique_ptr<Engine> engine) {
  const bool made = !engine;
  if (made) {
    try {
      engine = makeEngine_();
    } catch (...) {
    }
  }
  std::unique_lock lock(mutex_);
  --starting_;
  if (!engine) {
    // Whatever stopped this engine (memory, a file gone since the start) would stop the next.
    growthFailed_ = true;
    return;
  }
  if (made) ++engines_;
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty() || pendingParts_ > 0; });
    --idle_;
    Work work;
    if (!NextWork(lock, work)) return;
    ++busy_;
    lock.unlock();
    {
      // While it works, its core is not lent to the engines' parallel loops.
      const HeldCore held;
      if (work.job)
        RunJob(*engine, work);
      else
        RunPart(*engine, work);
    }
    lock.lock();
    --busy_;
    if (work.returning) --returning_;
  }
}

// The worker that begins a job keeps its first part, so a one-line picture never waits for
// another engine, nor makes one.
void Dispatcher::RunJob(Engine& engine, Work& work) {
  const std::shared_ptr<DispatchedJob> job = std::move(work.job);
  std::size_t count = 0;
  const auto begun = Clock::now();
  // Jobs report their own failures; one that throws anyway must not take the worker down.
  try {
    count = job->Begin(engine);
  } catch (...) {
  }
  work.parts = std::make_shared<Parts>();
  work.parts->workerTime = Clock::now() - begun;
  work.parts->deadline = work.deadline;
  work.parts->job = job;
  work.parts->count = work.parts->unfinished = std::max<std::size_t>(count, 1);
  work.parts->next = 1;
  work.part = 0;
  if (count == 0) {
    {
      std::lock_guard lock(mutex_);
      ++returning_;
      work.returning = true;
      --running_;
      Learn(*work.parts);
    }
    End(*job);
    return;
  }
  if (count > 1) {
    {
      std::unique_lock lock(mutex_);
      parts_.push_back(work.parts);
      pendingParts_ += count - 1;
      GrowIfNeeded(lock);
    }
    wake_.notify_all();
  }
  RunPart(engine, work);
}

// The worker that returns the last part ends the job. It counts as free from then on: the job's
// end sends the reply, and a client's next request may come before the worker is back.
void Dispatcher::RunPart(Engine& engine, Work& work) {
  const auto begun = Clock::now();
  try {
    work.parts->job->RunPart(engine, work.part);
  } catch (...) {
  }
  {
    std::lock_guard lock(mutex_);
    work.parts->workerTime += Clock::now() - begun;
    if (--work.parts->unfinished != 0) return;
    ++returning_;
    work.returning = true;
    --running_;
    Learn(*work.parts);
  }
  End(*work.parts->job);
}

void Dispatcher::End(DispatchedJob& job) {
  try {
    job.End();
  } catch (...) {
  }
}

} // namespace ocrdesk
