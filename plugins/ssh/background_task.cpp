#include "plugins/ssh/background_task.h"

#include <system_error>
#include <thread>

namespace velnor::plugins {

bool TaskHandle::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

void TaskHandle::wait() const {
  std::unique_lock lock(mutex_);
  doneCv_.wait(lock, [&] { return done_; });
}

void TaskHandle::markDone() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  doneCv_.notify_all();
}

platform::Result<std::shared_ptr<TaskHandle>> startTask(std::function<void()> work) {
  auto handle = std::make_shared<TaskHandle>();
  try {
    std::thread([handle, work = std::move(work)]() mutable noexcept {
      try {
        work();
      } catch (...) {
        // A task must never take the process down; its caller's answer is its own business.
      }
      work = nullptr;  // release what the work captured before anyone sees the task as done
      handle->markDone();
    }).detach();
  } catch (const std::system_error& error) {
    return platform::Error{std::string("Hintergrundaufgabe konnte nicht gestartet werden: ") + error.what()};
  }
  return handle;
}

}  // namespace velnor::plugins
