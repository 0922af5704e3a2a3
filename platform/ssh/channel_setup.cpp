#include "platform/ssh/channel_setup.h"

#include "platform/ssh/error.h"
#include "platform/ssh/libssh_handles.h"

namespace velnor::ssh {

ChannelSetup::ChannelSetup(ssh_session session, std::vector<Step> steps, Clock::time_point deadline)
    : session_(session), steps_(std::move(steps)), deadline_(deadline) {}

ChannelSetup::State ChannelSetup::advance(ssh_channel channel) {
  if (isReady()) return State::ready;
  if (channel == nullptr) {
    error_ = libsshError(session_, "Could not create a channel");
    return State::failed;
  }
  while (next_ < steps_.size()) {
    ssh_set_blocking(session_, 0);
    int rc = steps_[next_](channel);
    ssh_set_blocking(session_, 1);
    if (rc == SSH_AGAIN) {
      if (Clock::now() >= deadline_) {
        error_ = makeError(ErrorCode::timedOut,
                           next_ == 0 ? "Timeout opening a channel" : "Timeout waiting for a channel request reply");
        return State::failed;
      }
      return State::pending;
    }
    if (rc != SSH_OK) {
      if (!ssh_is_connected(session_)) {
        error_ = libsshError(session_);
      } else if (next_ == 0) {
        error_ = makeError(ErrorCode::channelCreationFailed, lastErrorText(session_));
      } else if (ssh_get_error_code(session_) == SSH_REQUEST_DENIED) {
        error_ = makeError(ErrorCode::requestRefused, lastErrorText(session_));
      } else {
        error_ = libsshError(session_);
      }
      return State::failed;
    }
    ++next_;
  }
  return State::opened;
}

}  // namespace velnor::ssh
