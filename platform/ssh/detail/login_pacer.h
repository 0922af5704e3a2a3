#pragma once
// Runs the handshake and login calls of a connect in libssh's non-blocking mode, waiting in our
// own poll() in between: a close() (the cancel descriptor), a socket libssh has dropped, or the
// connect deadline ends the wait at once, whatever libssh saw of the shutdown or when.

#include <libssh/libssh.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/result.h"
#include "platform/ssh/faults.h"

namespace velnor::ssh {

// Non-blocking from construction to finish() (or destruction). Thread safety: the connecting
// thread only, which owns the session meanwhile.
class LoginPacer {
 public:
  using Clock = std::chrono::steady_clock;

  // `cancelFd` turns readable once the connection is closed and stays so.
  LoginPacer(ssh_session session, int cancelFd, Clock::time_point deadline, std::string host, Faults* faults);
  ~LoginPacer() { finish(); }
  LoginPacer(const LoginPacer&) = delete;
  LoginPacer& operator=(const LoginPacer&) = delete;

  // Calls `call` until it answers something other than `again`. Errors: closed, timedOut,
  // or libssh's text (else "Connection lost") when libssh found the session gone.
  platform::Result<int> run(LoginStep step, int again, const std::function<int()>& call);
  // Back to blocking mode, which the owner loop relies on.
  void finish();
  ssh_session session() const { return session_; }
  const std::string& host() const { return host_; }

 private:
  // Waits for the socket; an error ends the step.
  platform::Result<void> wait(LoginStep step);
  platform::Result<void> gone() const;

  ssh_session session_;
  int cancelFd_;
  Clock::time_point deadline_;
  std::string host_;
  Faults* faults_;
  bool hungUp_ = false;  // the last wait saw the socket hung up or in error
  bool finished_ = false;
};

}  // namespace velnor::ssh
