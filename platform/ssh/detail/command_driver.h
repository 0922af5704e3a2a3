#pragma once
// The owner-loop side of a shell or command channel (see channel.h for the caller side).

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "platform/ssh/channel.h"
#include "platform/ssh/detail/channel_driver.h"

namespace velnor::ssh {

// Thread safety: owner thread only, or inside Connection::runIfIdle() (the Channel it feeds is
// the cross-thread part).
class CommandDriver : public ChannelDriver, public std::enable_shared_from_this<CommandDriver> {
 public:
  enum class Kind { shell, command };

  // Creates the driver and its Channel; the channel's input and close reach the driver through
  // `connection`. `opened` is answered once the channel and its requests succeeded or failed.
  static std::shared_ptr<CommandDriver> create(Connection& connection, Kind kind, std::vector<ChannelSetup::Step> steps,
                                               Replier<std::shared_ptr<Channel>> opened);

  bool step() override;
  void abort(const platform::Error& reason) override;
  void requestClose() { closeRequested_ = true; }
  // Writes the queued input outside the loop's turn (Connection::runIfIdle); false when the
  // channel is not ready for it, which leaves the input to the loop.
  bool writeInputNow();

  CommandDriver(Connection& connection, Kind kind, std::vector<ChannelSetup::Step> steps,
                Replier<std::shared_ptr<Channel>> opened);

 private:
  bool writeInput();
  bool readOutput();
  // The server closed the channel: ends by the exit status.
  void endByStatus();
  void end(std::optional<platform::Error> error, std::optional<int> exitStatus);

  Kind kind_;
  std::optional<Replier<std::shared_ptr<Channel>>> opened_;
  std::shared_ptr<Channel> sink_;
  std::deque<Channel::Input> pending_;
  std::size_t pendingOffset_ = 0;  // bytes of pending_.front() already written
  bool closeRequested_ = false;
};

}  // namespace velnor::ssh
