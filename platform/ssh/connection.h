#pragma once
// One SSH connection and its owner loop (internal to this folder; see client.h for the model).

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/result.h"
#include "platform/ssh/client.h"
#include "platform/ssh/driver.h"
#include "platform/unique_fd.h"

struct ssh_session_struct;
struct ssh_channel_struct;

namespace velnor::ssh {

using platform::UniqueFd;

// Thread safety: post(), wake(), close(), isConnected(), timeout() from any thread; session()
// and addDriver() on the owner thread only (before start(): on the connecting thread).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // TCP (or `socket`, a socketpair end whose peer is pumped by another loop), handshake,
  // host-key hook, authentication; then starts the owner loop. Called once.
  platform::Result<void> open(ConnectOptions& options, UniqueFd socket, Clock::time_point deadline);
  platform::Result<void> openDirect(ConnectOptions& options);
  platform::Result<void> openVia(Connection& via, ConnectOptions& options);

  // Runs `work` on the owner thread. False (work dropped) once the loop has ended.
  bool post(std::function<void()> work);
  void wake();
  void close();
  bool isConnected() const { return alive_.load(); }
  bool onOwnerThread() const { return std::this_thread::get_id() == ownerId_.load(); }
  std::chrono::milliseconds timeout() const { return timeout_; }
  // Why the loop ended (closed or lost); the error channels end with.
  platform::Error endReason() const;
  // The error for a failed libssh call on this connection: "closed" once close() was called
  // (the shutdown is what made the call fail), else libssh's own text.
  platform::Error lostError(std::string fallback = "Connection lost") const;

  ssh_session_struct* session() const { return session_; }
  void addDriver(std::shared_ptr<Driver> driver);

 private:
  void run();
  void runPosted();
  bool pumpSocket();
  void endLoop(platform::Error reason);
  void releaseSession();
  bool closing() const { return closing_.load(); }

  std::chrono::milliseconds timeout_{30'000};
  ssh_session_struct* session_ = nullptr;
  ssh_channel_struct* pump_ = nullptr;  // never opened: lets libssh read the socket each turn
  int libsshFd_ = -1;                   // libssh's dup of the socket; libssh may close it
  UniqueFd cancelFd_;                   // eventfd: readable once close() was called
  UniqueFd wakeFd_;                     // eventfd: posted work or input

  std::atomic<bool> alive_{false};
  std::atomic<bool> closing_{false};
  std::atomic<std::thread::id> ownerId_{};

  mutable std::mutex mutex_;  // guards socket_, posted_, loopEnded_, endReason_
  UniqueFd socket_;           // our own copy: shutdown() interrupts libssh, poll() watches it
  std::deque<std::function<void()>> posted_;
  bool loopEnded_ = true;
  platform::Error endReason_{"Not connected", 0};

  std::mutex closeMutex_;  // serialises close(): one caller joins
  std::thread thread_;

  std::vector<std::shared_ptr<Driver>> drivers_;  // owner thread only
};

}  // namespace velnor::ssh
