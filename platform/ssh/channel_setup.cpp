/*
 * Runs the libssh calls that open a channel and send its requests, and turns a failed call into a
 * platform error. The position next_ moves on only after SSH_OK, so a call that answered SSH_AGAIN
 * is made again by the next advance(). A failure is sorted by connection state first, then by
 * position in the list and libssh's code.
 */
#include "platform/ssh/detail/channel_setup.h"

#include "platform/ssh/detail/libssh_handles.h"
#include "platform/ssh/error.h"
#include "platform/ssh/faults.h"

namespace velnor::ssh {

namespace {

// RFC 4254's reasons for SSH_MSG_CHANNEL_OPEN_FAILURE other than a refusal.
constexpr unsigned kConnectFailed = 2;
constexpr unsigned kUnknownChannelType = 3;
constexpr unsigned kResourceShortage = 4;

}  // namespace

// "Channel opening failure: channel 43 error (2) Connection refused" gives 2. Without the prefix,
// the mark, or digits closed directly by a bracket, the result is nullopt.
std::optional<unsigned> openFailureReason(std::string_view text) {
  // libssh passes the reason on only in its text: "Channel opening failure: channel N error (C) ...".
  constexpr std::string_view kPrefix = "Channel opening failure:";
  constexpr std::string_view kMark = " error (";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  const auto at = text.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + kMark.size();
  unsigned code = 0;
  bool digits = false;
  // The bound is tested before each digit, so code stays at or below 999999 and cannot overflow; a
  // digit left over fails the bracket test below.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && code < 100000; ++i) {
    code = code * 10 + static_cast<unsigned>(text[i] - '0');
    digits = true;
  }
  if (!digits || i >= text.size() || text[i] != ')') return std::nullopt;
  return code;
}

platform::Error setupFailure(const StepFailure& failure) {
  if (!failure.connected) return platform::Error{failure.text.empty() ? "Connection lost" : failure.text, 0};
  if (failure.step == 0) {
    if (failure.libsshCode == SSH_REQUEST_DENIED) {
      const auto reason = openFailureReason(failure.text);
      // An empty reason equals none of the three, so unreadable text, like reason 1, ends as
      // channelCreationFailed.
      if (reason == kConnectFailed || reason == kUnknownChannelType || reason == kResourceShortage) {
        return makeError(ErrorCode::channelOpenFailed, failure.text);
      }
    }
    return makeError(ErrorCode::channelCreationFailed, failure.text.empty() ? "Channel opening failure" : failure.text);
  }
  if (failure.libsshCode == SSH_REQUEST_DENIED) {
    return makeError(ErrorCode::requestRefused, failure.text.empty() ? "Channel request refused" : failure.text);
  }
  return platform::Error{failure.text.empty() ? "Channel request failed" : failure.text, 0};
}

platform::Error setupTimeout(std::size_t step) {
  return makeError(ErrorCode::timedOut,
                   step == 0 ? "Timeout opening a channel" : "Timeout waiting for a channel request reply");
}

ChannelSetup::ChannelSetup(ssh_session session, std::vector<Step> steps, Clock::time_point deadline, Faults* faults)
    : session_(session), steps_(std::move(steps)), deadline_(deadline), faults_(faults) {}

ChannelSetup::State ChannelSetup::advance(ssh_channel channel) {
  if (failed_) return State::pending;  // reported once; the driver has ended
  if (isReady()) return State::ready;
  auto fail = [&](platform::Error error) {
    failed_ = true;
    error_ = std::move(error);
    return State::failed;
  };
  if (channel == nullptr) return fail(libsshError(session_, "Could not create a channel"));
  while (next_ < steps_.size()) {
    // An injected failure leaves libssh's (sticky) error text aside: the fallback texts apply.
    if (injectedFailure(faults_)) return fail(setupFailure({next_, ssh_is_connected(session_) != 0, SSH_NO_ERROR, ""}));
    // Blocking mode belongs to the session, not the channel, so it is restored straight after the
    // step.
    ssh_set_blocking(session_, 0);
    const int rc = steps_[next_](channel);
    ssh_set_blocking(session_, 1);
    if (rc == SSH_AGAIN) {
      // Tested only after SSH_AGAIN: a step that completes late still counts. The one deadline
      // covers all steps together.
      if (Clock::now() >= deadline_) return fail(setupTimeout(next_));
      return State::pending;
    }
    if (rc != SSH_OK) {
      return fail(
          setupFailure({next_, sessionUsable(session_), ssh_get_error_code(session_), lastErrorText(session_)}));
    }
    ++next_;
  }
  return State::opened;
}

}  // namespace velnor::ssh
