#include "plugins/ssh/input_queue.h"

namespace velnor::plugins {

void InputQueue::push(Op op) {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    ops_.push_back(std::move(op));
  }
  ready_.notify_one();
}

void InputQueue::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  ready_.notify_all();
}

bool InputQueue::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

std::optional<Op> InputQueue::next() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return finished_ || !ops_.empty(); });
  if (ops_.empty()) return std::nullopt;
  Op op = std::move(ops_.front());
  ops_.pop_front();
  return op;
}

}  // namespace velnor::plugins
