#pragma once
// The server's open WebSocket sessions, so that stopping the server ends them.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velnor::host {

class WsSession;

// Thread safety: any thread. Sessions that have ended by themselves are let go on the next add.
class WsRegistry {
 public:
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

  std::mutex mutex_;  // guards sessions_, stopped_
  std::vector<std::shared_ptr<WsSession>> sessions_;
  bool stopped_ = false;
};

}  // namespace velnor::host
