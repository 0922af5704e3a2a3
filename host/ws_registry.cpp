/*
 * Keeps the live WebSocket sessions in one list under a mutex and ends them when the server stops.
 * An orderly stop needs closeUpgrades() before finishAll(): once takeAll() has set stopped_, add()
 * refuses the session of an upgrade still under way. Session calls that can block run on copied or
 * moved-out pointers, after the mutex is released.
 */
#include "host/ws_registry.h"

#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "host/ws_session.h"
#include "platform/thread_start.h"

namespace velnor::host {

void WsRegistry::Upgrade::release() {
  // Emptying the pointer first makes a second call, or one on a moved-from Upgrade, return without
  // counting down twice.
  const auto registry = std::exchange(registry_, nullptr);
  if (!registry) return;
  {
    std::lock_guard lock(registry->mutex_);
    --registry->upgrading_;
  }
  registry->upgradeEnded_.notify_all();
}

std::optional<WsRegistry::Upgrade> WsRegistry::beginUpgrade() {
  std::lock_guard lock(mutex_);
  if (upgradesClosed_) return std::nullopt;
  ++upgrading_;
  return Upgrade(shared_from_this());
}

void WsRegistry::closeUpgrades(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  upgradesClosed_ = true;
  // A timeout is not reported: upgrades may still be counted on return.
  upgradeEnded_.wait_for(lock, limit, [this] { return upgrading_ == 0; });
}

bool WsRegistry::add(std::shared_ptr<WsSession> session) {
  std::vector<std::shared_ptr<WsSession>> ended;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    // Live sessions keep their order in front: live A, ended B, live C becomes A, C, then B from
    // `done` on.
    auto done = std::stable_partition(sessions_.begin(), sessions_.end(), [](const auto& s) { return !s->finished(); });
    ended.assign(std::make_move_iterator(done), std::make_move_iterator(sessions_.end()));
    sessions_.erase(done, sessions_.end());
    sessions_.push_back(std::move(session));
  }
  // Their threads have returned: joining them here is immediate, and happens outside the lock.
  for (auto& s : ended) s->stop();
  return true;
}

std::size_t WsRegistry::openUrl(const std::string& url) {
  std::vector<std::shared_ptr<WsSession>> all;
  {
    std::lock_guard lock(mutex_);
    all = sessions_;
  }
  std::size_t sent = 0;
  for (auto& s : all) {
    if (s->openUrl(url)) ++sent;
  }
  return sent;
}

std::vector<std::shared_ptr<WsSession>> WsRegistry::takeAll() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  // One lock covers the flag and the swap, so a session is either returned here or refused by
  // add(). A second call gets an empty list.
  return std::exchange(sessions_, {});
}

void WsRegistry::stopAll() {
  for (auto& s : takeAll()) s->stop();
}

void WsRegistry::finishAll(std::chrono::milliseconds limit, std::chrono::milliseconds closeWait) {
  const auto all = takeAll();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::mutex mutex;  // guards left
  std::condition_variable done;
  std::size_t left = all.size();
  const auto finishOne = [&](WsSession& session) {
    session.finish(closeWait);
    {
      std::lock_guard lock(mutex);
      --left;
    }
    done.notify_all();
  };
  // One thread per page: each waits for its own scene's work, and the bound holds for all together.
  std::vector<std::thread> threads;
  threads.reserve(all.size());
  for (const auto& s : all) {
    try {
      threads.push_back(platform::startThread("velnor-ws-end", [&finishOne, s] { finishOne(*s); }));
    } catch (const std::system_error&) {
      // Without a thread the session is finished here, so `left` still reaches zero.
      finishOne(*s);
    }
  }
  {
    std::unique_lock lock(mutex);
    if (!done.wait_until(lock, deadline, [&] { return left == 0; })) {
      lock.unlock();
      // A page that stopped reading holds its senders: shutting its socket lets them go.
      for (const auto& s : all) s->abandon();
    }
  }
  // Needed even after the deadline, as the threads use this function's locals by reference.
  for (auto& t : threads) t.join();
}

}  // namespace velnor::host
