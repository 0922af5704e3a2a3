#pragma once
// Serial executors: the named dispatch queues the plugins run their work on.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace velnor::platform {

// A shared pool of worker threads, and a few IO lanes (a thread each) for sockets. Thread
// safety: any thread. The pool and the lanes join their threads in the destructor after the
// queued work has run; work posted after stop() is dropped.
class Dispatcher {
 public:
  explicit Dispatcher(unsigned threads = 0);  // 0 = hardware concurrency, at least 2
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void stop();  // lets queued work finish, then joins
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A serial queue: work runs one item at a time, in order, on the dispatcher's threads.
// Thread safety: any thread. Work still queued when the last handle goes away still runs.
class SerialQueue {
 public:
  SerialQueue(Dispatcher& dispatcher, std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  void async(std::function<void()> work);
  void asyncAfter(std::chrono::milliseconds delay, std::function<void()> work);
  // True when called from work running on this queue.
  bool isCurrent() const;

 private:
  struct Impl;
  std::string label_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velnor::platform
