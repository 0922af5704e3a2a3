#pragma once
// A one-shot answer from the owner loop to a blocked caller.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/result.h"
#include "platform/ssh/error.h"

namespace velnor::ssh {

template <class T>
struct ReplySlot {
  std::mutex mutex;  // guards result
  std::condition_variable ready;
  std::optional<platform::Result<T>> result;

  void set(platform::Result<T> value) {
    {
      std::lock_guard lock(mutex);
      if (result) return;
      result.emplace(std::move(value));
    }
    ready.notify_all();
  }
  platform::Result<T> wait() {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return result.has_value(); });
    return std::move(*result);
  }
  // The answer, or nullopt when `until` came first.
  std::optional<platform::Result<T>> waitUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex);
    if (!ready.wait_until(lock, until, [&] { return result.has_value(); })) return std::nullopt;
    return std::move(*result);
  }
};

// The answering end. Answers at most once; if it is destroyed unanswered (work dropped
// because the loop ended), the caller gets `ErrorCode::closed` so it never waits forever.
// Thread safety: any thread; copies share one slot (the last copy answers if none did).
template <class T>
class Replier {
 public:
  explicit Replier(std::shared_ptr<ReplySlot<T>> slot) : state_(std::make_shared<State>(std::move(slot))) {}
  void operator()(platform::Result<T> value) const { state_->slot->set(std::move(value)); }

 private:
  struct State {
    explicit State(std::shared_ptr<ReplySlot<T>> s) : slot(std::move(s)) {}
    ~State() { slot->set(makeError(ErrorCode::closed, "Connection closed")); }
    std::shared_ptr<ReplySlot<T>> slot;
  };
  std::shared_ptr<State> state_;
};

}  // namespace velnor::ssh
