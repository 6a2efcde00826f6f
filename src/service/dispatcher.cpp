#include "service/dispatcher.h"

namespace ocrdesk {

Dispatcher::Dispatcher(std::size_t workers, std::size_t queueLimit, const EngineFactory& makeEngine)
    : queueLimit_(queueLimit) {
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i)
    threads_.emplace_back([this, i, &makeEngine] { Run(i, makeEngine); });
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return started_ == workers; });
  if (startError_) {
    stopping_ = true;
    lock.unlock();
    wake_.notify_all();
    for (auto& t : threads_)
      t.join();
    std::rethrow_exception(startError_);
  }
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

bool Dispatcher::TrySubmit(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= queueLimit_ + idle_) return false;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void Dispatcher::Run(std::size_t, const EngineFactory& makeEngine) {
  std::unique_ptr<TextEngine> engine;
  try {
    engine = makeEngine();
  } catch (...) {
    std::lock_guard lock(mutex_);
    if (!startError_) startError_ = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    ++started_;
  }
  ready_.notify_all();
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_ && queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Jobs report their own failures; one that throws anyway must not take the worker down.
    try {
      if (engine) job(*engine);
    } catch (...) {
    }
  }
}

} // namespace ocrdesk
