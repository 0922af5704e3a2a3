#include "plugins/ssh/transfer_table.h"

namespace velnor::plugins {

void TransferTable::add(const std::string& id) {
  std::lock_guard lock(mutex_);
  flags_[id] = false;
}

void TransferTable::cancel(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    auto entry = flags_.find(id);
    if (entry == flags_.end()) return;
    entry->second = true;
  }
  changed_.notify_all();  // a transfer waiting for its target gives up
}

bool TransferTable::isCancelled(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return cancelledLocked(id);
}

bool TransferTable::cancelledLocked(const std::string& id) const {
  auto entry = flags_.find(id);
  return entry == flags_.end() || entry->second;
}

void TransferTable::remove(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    flags_.erase(id);
  }
  changed_.notify_all();  // waitUntilEmpty
}

void TransferTable::cancelAll() {
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, cancelled] : flags_) cancelled = true;
  }
  changed_.notify_all();
}

bool TransferTable::waitUntilEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return flags_.empty(); });
}

bool TransferTable::empty() const {
  std::lock_guard lock(mutex_);
  return flags_.empty();
}

bool TransferTable::acquireTarget(const std::string& target, const std::string& id) {
  std::unique_lock lock(mutex_);
  // A free target is taken even by a cancelled transfer: its attempt reports the cancel as
  // any other does. Only one that had to wait gives up at once.
  changed_.wait(lock, [&] { return cancelledLocked(id) || heldTargets_.count(target) == 0; });
  if (heldTargets_.count(target) != 0) return false;
  heldTargets_.insert(target);
  return true;
}

void TransferTable::releaseTarget(const std::string& target) {
  {
    std::lock_guard lock(mutex_);
    heldTargets_.erase(target);
  }
  changed_.notify_all();
}

}  // namespace velnor::plugins
