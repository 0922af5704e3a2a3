#pragma once
// Detached background tasks: a thread of their own, so long network waits never hold a shared
// pool thread, and a handle to wait for the end.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/result.h"

namespace velnor::plugins {

// Thread safety: any thread.
class TaskHandle {
 public:
  bool done() const;
  void wait() const;

 private:
  friend platform::Result<std::shared_ptr<TaskHandle>> startTask(std::function<void()> work);
  void markDone();

  mutable std::mutex mutex_;  // guards done_
  mutable std::condition_variable doneCv_;
  bool done_ = false;
};

// Runs `work` on a new detached thread; an exception escaping it is swallowed. Fails only when
// the system cannot start a thread (the error carries its text).
platform::Result<std::shared_ptr<TaskHandle>> startTask(std::function<void()> work);

}  // namespace velnor::plugins
