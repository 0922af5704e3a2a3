/*
 * Keeps each wait's end function in a map under a rising ticket, so begin() is the oldest; an
 * evicted function is moved out under the lock and called after its release, so it may call back
 * in without deadlock.
 */
#include "host/header_waits.h"

namespace velnor::host {

std::uint64_t HeaderWaits::add(std::function<void()> end) {
  std::function<void()> evicted;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    // Tickets start at 1, which leaves 0 free for HttpSession to mean no wait.
    ticket = next_++;
    waits_.emplace(ticket, std::move(end));
    // With a limit of 64, the 65th entry pushes out the lowest ticket, not the new one.
    if (waits_.size() > limit_) {
      auto oldest = waits_.begin();
      evicted = std::move(oldest->second);
      waits_.erase(oldest);
    }
  }
  if (evicted) evicted();
  return ticket;
}

void HeaderWaits::remove(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  waits_.erase(ticket);
}

bool HeaderWaits::endOldest() {
  std::function<void()> evicted;
  {
    std::lock_guard lock(mutex_);
    if (waits_.empty()) return false;
    auto oldest = waits_.begin();
    evicted = std::move(oldest->second);
    // Erased before its function runs, so a concurrent call picks the next oldest.
    waits_.erase(oldest);
  }
  if (evicted) evicted();
  return true;
}

std::size_t HeaderWaits::size() const {
  std::lock_guard lock(mutex_);
  return waits_.size();
}

}  // namespace velnor::host
