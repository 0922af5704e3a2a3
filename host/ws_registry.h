#pragma once
// The server's open WebSocket sessions, so that stopping the server ends them.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velnor::host {

class WsSession;

// Thread safety: any thread. Sessions that have ended by themselves are let go on the next add.
class WsRegistry : public std::enable_shared_from_this<WsRegistry> {
 public:
  // One upgrade under way: from the check that pages are still taken until its session is added
  // (or has failed). While one is held, closeUpgrades() waits, so a page that was answered 101
  // is among the sessions finishAll() ends with a close frame. Thread safety: one owner;
  // release() (idempotent) or the destructor ends it.
  class Upgrade {
   public:
    explicit Upgrade(std::shared_ptr<WsRegistry> registry) : registry_(std::move(registry)) {}
    ~Upgrade() { release(); }
    Upgrade(Upgrade&& other) noexcept = default;
    Upgrade& operator=(Upgrade&&) = delete;
    Upgrade(const Upgrade&) = delete;
    Upgrade& operator=(const Upgrade&) = delete;
    void release();

   private:
    std::shared_ptr<WsRegistry> registry_;
  };

  // None once closeUpgrades() has begun: the page must not be upgraded.
  std::optional<Upgrade> beginUpgrade();
  // Takes no new upgrade and waits, up to `limit`, for those under way to end.
  void closeUpgrades(std::chrono::milliseconds limit);
  // False once stopAll() has begun: the session must not start.
  bool add(std::shared_ptr<WsSession> session);
  // Passes an opened URL to every page that is still open; returns how many got it.
  std::size_t openUrl(const std::string& url);
  // Ends every session and joins its threads. Not from a session's own thread.
  void stopAll();
  // Ends every session in order, all at once (WsSession::finish): their scenes' running work
  // finishes and is answered. A session not done after `limit` is abandoned; its unload still
  // has its own bound. Not from a session's own thread.
  void finishAll(std::chrono::milliseconds limit, std::chrono::milliseconds closeWait);

 private:
  // Marks the registry stopped and hands over its sessions.
  std::vector<std::shared_ptr<WsSession>> takeAll();

  std::mutex mutex_;  // guards sessions_, stopped_, upgrading_, upgradesClosed_
  std::vector<std::shared_ptr<WsSession>> sessions_;
  bool stopped_ = false;
  std::size_t upgrading_ = 0;
  bool upgradesClosed_ = false;
  std::condition_variable upgradeEnded_;
};

}  // namespace velnor::host
