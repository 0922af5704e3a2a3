#pragma once
// One SSH connection and its owner loop (internal to this folder; see client.h for the model).

#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/result.h"
#include "platform/ssh/connect_options.h"
#include "platform/ssh/detail/driver.h"
#include "platform/ssh/detail/libssh_handles.h"
#include "platform/ssh/detail/reply.h"
#include "platform/ssh/faults.h"
#include "platform/unique_fd.h"

namespace velnor::ssh {

using platform::UniqueFd;

// Thread safety: post(), wake(), runIfIdle(), close(), checkAlive(), isConnected(), timeout()
// from any thread; session() and addDriver() on the owner thread only (before the loop
// started: on the connecting thread), or inside runIfIdle()'s work.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Connection(std::shared_ptr<Faults> faults = nullptr);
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
  // Runs `work` on the calling thread, at once, in the owner's stead, when the loop sits idle
  // in poll(): a keystroke written this way saves waking the loop. libssh is non-blocking
  // meanwhile (`work` must not wait), and the loop is woken afterwards if `work` left it
  // anything (bytes to flush, packets libssh read). False, nothing run, while the loop is in a
  // turn or not running.
  bool runIfIdle(const std::function<void()>& work);
  void close();
  bool isConnected() const { return alive_.load(); }
  // Owner thread: libssh found the session gone within a turn (the loop ends after it). A
  // connection through this one that a driver's end now shuts down finds this one lost.
  void markDisconnected() { alive_ = false; }
  // Sends a keep-alive request (want reply) and waits up to `deadline` for any bytes from the
  // server. None: the connection is lost from then on (its transport is shut down, so blocked
  // reads end). Not on the owner thread (answers isConnected() there).
  bool checkAlive(std::chrono::milliseconds deadline);
  bool onOwnerThread() const { return std::this_thread::get_id() == ownerId_.load(); }
  std::chrono::milliseconds timeout() const { return timeout_; }
  // Why the loop ended (closed or lost); the error channels end with.
  platform::Error endReason() const;
  // The error for a failed libssh call on this connection: "closed" once close() was called
  // (the shutdown is what made the call fail), the liveness check's verdict once that found the
  // connection dead, else libssh's own text.
  platform::Error lostError(std::string fallback = "Connection lost") const;

  ssh_session_struct* session() const { return session_.get(); }
  Faults* faults() const { return faults_.get(); }
  void addDriver(std::shared_ptr<Driver> driver);

 private:
  struct Probe {
    Clock::time_point deadline;
    std::chrono::milliseconds wait;  // as asked, for the error text
    std::uint64_t bytesBefore;       // socket bytes libssh had read when the request went out
    Replier<bool> answer;
  };

  void run();
  void runPosted();
  bool pumpSocket();
  void startProbe(Clock::time_point deadline, std::chrono::milliseconds wait, Replier<bool> answer);
  // Answers the probes that heard from the server or ran out of time; false when one ran out.
  bool answerProbes();
  int pollTimeoutMs(bool busy) const;
  // Marks the connection lost with `reason` and shuts the transport down. Any thread.
  void declareLost(platform::Error reason);
  std::optional<platform::Error> lostReason() const;
  void endLoop(const platform::Error& reason);
  void releaseSession();
  bool closing() const { return closing_.load(); }

  std::shared_ptr<Faults> faults_;
  std::chrono::milliseconds timeout_{30'000};
  SessionHandle session_;
  ChannelHandle pump_;                  // never opened: lets libssh read the socket each turn; freed before session_
  int libsshFd_ = -1;                   // libssh's dup of the socket; libssh's to close once it took it
  UniqueFd cancelFd_;                   // eventfd: readable once close() was called
  UniqueFd wakeFd_;                     // eventfd: posted work or input
  ssh_counter_struct socketCounter_{};  // bytes libssh read from and wrote to the socket
  std::vector<Probe> probes_;           // owner thread only

  std::atomic<bool> alive_{false};
  std::atomic<bool> closing_{false};
  std::atomic<std::thread::id> ownerId_{};

  // Guards socket_, posted_, loopEnded_, endReason_, lostReason_, viaWait_.
  mutable std::mutex mutex_;
  UniqueFd socket_;  // our own copy: shutdown() interrupts libssh, poll() watches it
  std::deque<std::function<void()>> posted_;
  bool loopEnded_ = true;
  platform::Error endReason_{"Not connected", 0};
  std::optional<platform::Error> lostReason_;  // set once a liveness check heard nothing
  std::shared_ptr<ReplySlot<void>> viaWait_;   // the forwarding channel openVia() waits for

  // Held by the loop for each turn (all but its poll()): whoever holds it may use the session.
  // Taken before mutex_ when both are held, never the other way round.
  std::mutex turnMutex_;
  bool polling_ = false;  // guarded by turnMutex_: the loop waits in poll()

  std::mutex closeMutex_;  // guards thread_: open() starts it and close() joins it under this lock
  std::thread thread_;

  std::vector<std::shared_ptr<Driver>> drivers_;  // owner thread only
  std::deque<std::function<void()>> running_;     // owner thread only: the posted work of this turn
};

}  // namespace velnor::ssh
