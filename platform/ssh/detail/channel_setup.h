#pragma once
// Opening a channel and sending its requests without blocking the owner loop: each libssh call
// runs in non-blocking mode and is repeated on later turns while it answers SSH_AGAIN.

#include <libssh/libssh.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace velnor::ssh {

struct Faults;

// How a step of the setup failed, as libssh left it.
struct StepFailure {
  std::size_t step;  // 0: opening the channel; later: a request
  bool connected;    // ssh_is_connected after the call
  int libsshCode;    // ssh_get_error_code (SSH_REQUEST_DENIED for a refusal)
  std::string text;  // ssh_get_error
};

// The error of a failed step, by the open failure's reason code where libssh gives one: a
// refused open (administratively prohibited, or no reason known) is
// ErrorCode::channelCreationFailed, one the server could not carry out (connect failed, unknown
// type, resource shortage) ErrorCode::channelOpenFailed; a refused request is
// ErrorCode::requestRefused; a lost connection and anything else carry libssh's text.
platform::Error setupFailure(const StepFailure& failure);
// The reason code of a channel-open failure in libssh's text ("... error (2) Connection
// refused"), or none.
std::optional<unsigned> openFailureReason(std::string_view text);
// The error when the deadline passed while step `step` waited for the server.
platform::Error setupTimeout(std::size_t step);

// Thread safety: owner thread only.
class ChannelSetup {
 public:
  using Clock = std::chrono::steady_clock;
  // The first step opens the channel; later steps are requests. Each returns libssh's code.
  using Step = std::function<int(ssh_channel)>;
  enum class State { pending, opened, ready, failed };

  // `faults` (tests, may be null) can make a step fail as if libssh had answered SSH_ERROR.
  ChannelSetup(ssh_session session, std::vector<Step> steps, Clock::time_point deadline, Faults* faults = nullptr);

  // One attempt, as a driver's step takes it: true once the channel is ready for work. A
  // failure goes to `failed` with the reason (once: the setup stays failed); `opened` runs
  // once, on the attempt that completes the last step. A channel libssh could not even
  // allocate (null) fails at once.
  template <class Failed, class Opened>
  bool stepToReady(ssh_channel channel, Failed&& failed, Opened&& opened) {
    switch (advance(channel)) {
      case State::pending:
        return false;
      case State::failed:
        failed(error_);
        return false;
      case State::opened:
        opened();
        return true;
      case State::ready:
        return true;
    }
    return false;
  }
  bool isReady() const { return !failed_ && next_ == steps_.size(); }

 private:
  // One attempt; on `failed` (the first time only), error_ holds the reason.
  State advance(ssh_channel channel);

  ssh_session session_;
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  Clock::time_point deadline_;
  Faults* faults_;
  bool failed_ = false;
  platform::Error error_;
};

}  // namespace velnor::ssh
