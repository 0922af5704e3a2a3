#pragma once
// Opening a channel and sending its requests without blocking the owner loop: each libssh call
// runs in non-blocking mode and is repeated on later turns while it answers SSH_AGAIN.

#include <libssh/libssh.h>

#include <chrono>
#include <functional>
#include <vector>

#include "platform/result.h"

namespace velnor::ssh {

// Thread safety: owner thread only.
class ChannelSetup {
 public:
  using Clock = std::chrono::steady_clock;
  // The first step opens the channel (a refusal is ErrorCode::channelCreationFailed); later
  // steps are requests (a refusal is ErrorCode::requestRefused).
  using Step = std::function<int(ssh_channel)>;
  // `opened` once, on the attempt that completed the last step; `ready` on every later one.
  enum class State { pending, opened, ready, failed };

  ChannelSetup(ssh_session session, std::vector<Step> steps, Clock::time_point deadline);
  // One attempt, as a driver's step takes it: true once the channel is ready for work. A
  // failure goes to `failed` with the reason; `opened` runs once, on the attempt that completes
  // the last step. A channel libssh could not even allocate (null) fails at once.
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
  bool isReady() const { return next_ == steps_.size(); }

 private:
  // One attempt; on `failed`, error_ holds the reason. A channel libssh could not even allocate
  // (null) fails at once.
  State advance(ssh_channel channel);

  ssh_session session_;
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  Clock::time_point deadline_;
  platform::Error error_;
};

}  // namespace velnor::ssh
