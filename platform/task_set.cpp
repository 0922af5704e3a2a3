#include "platform/task_set.h"

#include <atomic>
#include <system_error>

#include "platform/thread_start.h"

namespace velnor::platform {

namespace {
std::atomic<std::size_t> runningTasks{0};  // of every set: the process-wide count
}  // namespace

struct TaskSet::State {
  std::mutex mutex;  // guards threads, finished, next
  std::condition_variable changed;
  std::map<std::uint64_t, std::thread> threads;  // started and not yet joined
  std::vector<std::uint64_t> finished;           // whose work is over: joining them is immediate
  std::uint64_t next = 1;

  // The threads of finished tasks, out of the map, to be joined outside the lock.
  std::vector<std::thread> takeFinished() {
    std::vector<std::thread> out;
    for (const auto id : finished) {
      if (auto it = threads.find(id); it != threads.end()) {
        out.push_back(std::move(it->second));
        threads.erase(it);
      }
    }
    finished.clear();
    return out;
  }
};

namespace {
void joinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}
}  // namespace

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

TaskSet::TaskSet() : state_(std::make_shared<State>()) {}

TaskSet::~TaskSet() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(state_->mutex);
    done = state_->takeFinished();
    // Still running: they hold the state themselves and end on their own.
    for (auto& [id, thread] : state_->threads) thread.detach();
    state_->threads.clear();
  }
  joinAll(done);
}

Result<std::shared_ptr<TaskHandle>> TaskSet::start(std::function<void()> work) {
  auto handle = std::make_shared<TaskHandle>();
  std::vector<std::thread> done;
  {
    std::lock_guard lock(state_->mutex);
    done = state_->takeFinished();
    const std::uint64_t id = state_->next++;
    try {
      runningTasks.fetch_add(1);
      // Made under the lock: the task reports its end under it too, so it is in the map by then.
      state_->threads.emplace(
          id, startThread("velnor-task", [state = state_, id, handle, work = std::move(work)]() mutable {
            // A task's fault is its caller's business; the guard keeps the process up.
            runGuarded(work);
            work = nullptr;  // release what the work captured before anyone sees the task as done
            handle->markDone();
            {
              std::lock_guard lock(state->mutex);
              state->finished.push_back(id);
              runningTasks.fetch_sub(1);
            }
            state->changed.notify_all();
          }));
    } catch (const std::system_error& error) {
      runningTasks.fetch_sub(1);
      return Error{std::string("Hintergrundaufgabe konnte nicht gestartet werden: ") + error.what()};
    }
  }
  joinAll(done);
  return handle;
}

bool TaskSet::waitAll(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::thread> done;
  bool allDone = false;
  {
    std::unique_lock lock(state_->mutex);
    allDone =
        state_->changed.wait_until(lock, deadline, [&] { return state_->finished.size() == state_->threads.size(); });
    done = state_->takeFinished();
  }
  joinAll(done);
  return allDone;
}

TaskSet& TaskSet::process() {
  static TaskSet* set = new TaskSet();  // never destroyed: tasks may outlive static destructors
  return *set;
}

std::size_t TaskSet::runningInProcess() { return runningTasks.load(); }

}  // namespace velnor::platform
