#include "host/ws_registry.h"

#include <algorithm>

#include "host/ws_session.h"

namespace velnor::host {

bool WsRegistry::add(std::shared_ptr<WsSession> session) {
  std::vector<std::shared_ptr<WsSession>> ended;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    auto done = std::stable_partition(sessions_.begin(), sessions_.end(), [](const auto& s) { return !s->finished(); });
    ended.assign(std::make_move_iterator(done), std::make_move_iterator(sessions_.end()));
    sessions_.erase(done, sessions_.end());
    sessions_.push_back(std::move(session));
  }
  // Their threads have returned: joining them here is immediate, and happens outside the lock.
  for (auto& s : ended) s->stop();
  return true;
}

std::size_t WsRegistry::sendToAll(const std::string& frame) {
  std::vector<std::shared_ptr<WsSession>> all;
  {
    std::lock_guard lock(mutex_);
    all = sessions_;
  }
  std::size_t sent = 0;
  for (auto& s : all) {
    if (s->sendFrame(frame)) ++sent;
  }
  return sent;
}

void WsRegistry::stopAll() {
  std::vector<std::shared_ptr<WsSession>> all;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    all.swap(sessions_);
  }
  for (auto& s : all) s->stop();
}

}  // namespace velnor::host
