#pragma once
// The serial queue of one TCP socket: a strand on one of the dispatcher's IO lanes, which the
// socket's connection also runs on.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch.h"

namespace velnor::platform {

// Thread safety: any thread. Work runs one item at a time, in order. Work already queued when
// the last handle goes away still runs; delayed work not yet due is dropped then.
class TcpQueue {
 public:
  TcpQueue(Dispatcher& dispatcher, std::string label);
  ~TcpQueue();
  TcpQueue(const TcpQueue&) = delete;
  TcpQueue& operator=(const TcpQueue&) = delete;

  const std::string& label() const { return label_; }
  void async(std::function<void()> work);
  // Runs `work` on the queue once `delay` has passed, unless the queue is gone by then.
  void asyncAfter(std::chrono::milliseconds delay, std::function<void()> work);
  // True when called from work running on this queue.
  bool isCurrent() const;

  struct Impl;  // the Asio side, for TcpConnection
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::string label_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velnor::platform
