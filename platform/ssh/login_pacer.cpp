#include "platform/ssh/detail/login_pacer.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "platform/ssh/detail/libssh_handles.h"
#include "platform/ssh/error.h"

namespace velnor::ssh {

LoginPacer::LoginPacer(ssh_session session, int cancelFd, Clock::time_point deadline, std::string host, Faults* faults)
    : session_(session), cancelFd_(cancelFd), deadline_(deadline), host_(std::move(host)), faults_(faults) {
  ssh_set_blocking(session_, 0);
}

void LoginPacer::finish() {
  if (finished_) return;
  finished_ = true;
  ssh_set_blocking(session_, 1);
}

platform::Result<int> LoginPacer::run(LoginStep step, int again, const std::function<int()>& call) {
  if (faults_ && faults_->beforeLoginStep) faults_->beforeLoginStep(step);
  hungUp_ = false;
  for (;;) {
    const int rc = call();
    if (rc != again) return rc;
    if (auto ok = gone(); !ok) return ok.error();
    if (auto ok = wait(step); !ok) return ok.error();
  }
}

platform::Result<void> LoginPacer::gone() const {
  // A socket error or the server's disconnect closes libssh's descriptor; a step then never ends
  // by itself. A hang-up that one more call did not turn into an answer is the same.
  if (ssh_get_fd(session_) >= 0 && ssh_is_connected(session_) && ssh_get_error_code(session_) != SSH_FATAL &&
      !hungUp_) {
    return {};
  }
  return libsshError(session_);
}

platform::Result<void> LoginPacer::wait(LoginStep step) {
  if (faults_ && faults_->loginStepWaits) faults_->loginStepWaits(step);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return makeError(ErrorCode::timedOut, "Timeout connecting to " + host_);
    short events = POLLIN;
    if (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) events |= POLLOUT;
    pollfd fds[] = {{ssh_get_fd(session_), events, 0}, {cancelFd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<decltype(left)>(left, 1'000'000)));
    if (n < 0 && errno != EINTR) return platform::Error{"poll failed", 0};
    if (n <= 0) continue;
    if (fds[1].revents) return makeError(ErrorCode::closed, "Connection closed");
    hungUp_ = (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    return {};
  }
}

}  // namespace velnor::ssh
