#pragma once
// Background tasks: a thread of their own, so long network waits never hold a shared pool
// thread, and a handle to wait for the end. Every task belongs to a task set, so that its
// owner (a plugin, the process) can let running work finish before it goes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/result.h"

namespace velnor::platform {

// Thread safety: any thread.
class TaskHandle {
 public:
  bool done() const;
  void wait() const;

 private:
  friend class TaskSet;
  void markDone();

  mutable std::mutex mutex_;  // guards done_
  mutable std::condition_variable doneCv_;
  bool done_ = false;
};

// The running tasks of one owner. Thread safety: any thread, but not waitAll() from one of its
// own tasks.
class TaskSet {
 public:
  TaskSet();
  // Tasks still running are let go (they finish on their own); finished ones are joined.
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Runs `work` on a new thread of this set; an exception escaping it is swallowed. Fails only
  // when the system cannot start a thread (the error carries its text).
  Result<std::shared_ptr<TaskHandle>> start(std::function<void()> work);
  // Waits up to `limit` for every task of the set to finish, and joins them. True when none is
  // left running.
  bool waitAll(std::chrono::milliseconds limit);

  // The process's own set, for tasks that belong to no plugin. A process-wide singleton: name it
  // where it is meant, as every start names its set.
  static TaskSet& process();
  // Tasks of every set still running. The host exits without running exit handlers while
  // some are (they may be inside a library that those handlers tear down).
  static std::size_t runningInProcess();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velnor::platform
