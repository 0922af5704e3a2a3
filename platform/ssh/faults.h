#pragma once
// Test seams of one connection: a countdown that makes the Nth guarded library call fail, for
// the error paths real servers cannot produce on demand (descriptor creation, channel
// allocation, a channel request failing mid-setup), hooks in the handshake and login (a close()
// just before a step or while it waits for the server), a hook in the window between
// authentication and the start of the owner loop, hooks that hold the loop within a turn, and
// one where the session's descriptors are let go.

#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>

namespace velnor::ssh {

// Every guarded call asks fail(); the call with index `n` (0-based) and every one after it
// fails. Thread safety: any thread.
class FailCount {
 public:
  static constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
  explicit FailCount(std::size_t n = kNever) : n_(n) {}

  bool fail() { return calls_.fetch_add(1) >= n_; }
  // Guarded calls asked so far (whether they failed or not).
  std::size_t calls() const { return calls_.load(); }

 private:
  const std::size_t n_;
  std::atomic<std::size_t> calls_{0};
};

// The libssh calls of a connect that talk to the server.
enum class LoginStep { keyExchange, authNone, password, publicKey };

// What a test injects into one connection (ConnectOptions::faults). Thread safety: any thread;
// the hooks are set before connect(); the login hooks and beforeLoopStart run on the thread that
// called connect(), the others on the owner thread.
struct Faults {
  explicit Faults(std::size_t failAt = FailCount::kNever) : failCount(failAt) {}
  FailCount failCount;
  // Runs just before the first call of each login step.
  std::function<void(LoginStep)> beforeLoginStep;
  // Runs each time a login step waits for the server (its request is out).
  std::function<void(LoginStep)> loginStepWaits;
  // Runs once authentication succeeded, just before the owner loop starts.
  std::function<void()> beforeLoopStart;
  // Run each turn: once the loop's poll() returned, and once the channels had their turn.
  std::function<void()> afterPoll;
  std::function<void()> afterChannelsTurn;
  // Runs once libssh's session is freed, before the connection closes what is still its own:
  // a descriptor opened here takes the number of any that libssh closed.
  std::function<void()> afterSessionFreed;
};

// True when `faults` make this guarded call fail; none never fail.
inline bool injectedFailure(Faults* faults) { return faults != nullptr && faults->failCount.fail(); }

}  // namespace velnor::ssh
