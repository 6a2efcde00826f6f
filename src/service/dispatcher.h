#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "service/text_engine.h"

namespace ocrdesk {

// A fixed set of workers, each with its own engine, fed from a bounded queue. Bounding the queue
// is what keeps an overloaded service answering at once ("busy") instead of piling up requests
// whose clients have long given up.
class Dispatcher {
public:
  using Job = std::function<void(TextEngine&)>;
  using EngineFactory = std::function<std::unique_ptr<TextEngine>()>;

  // Creates the engines on the worker threads in parallel and returns once all are ready; throws
  // what the factory threw when any engine cannot be made.
  Dispatcher(std::size_t workers, std::size_t queueLimit, const EngineFactory& makeEngine);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // false when every worker is busy and queueLimit jobs already wait; the job then never runs.
  bool TrySubmit(Job job);

  std::size_t workers() const { return threads_.size(); }

private:
  void Run(std::size_t index, const EngineFactory& makeEngine);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ready_;
  std::deque<Job> queue_;
  std::size_t queueLimit_;
  std::size_t started_ = 0;
  std::size_t idle_ = 0;
  std::exception_ptr startError_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

} // namespace ocrdesk
