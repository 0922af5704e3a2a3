#pragma once
// A direct-tcpip channel pumped to one end of a socketpair, over which the next hop's SSH
// connection runs.

#include <memory>
#include <optional>
#include <string>

#include "platform/ssh/channel_setup.h"
#include "platform/ssh/driver.h"
#include "platform/ssh/libssh_handles.h"
#include "platform/ssh/reply.h"
#include "platform/unique_fd.h"

namespace velnor::ssh {

using platform::UniqueFd;

class Connection;

// Thread safety: owner thread only.
class ForwardDriver : public Driver {
 public:
  // `end` is our end of the socketpair (non-blocking). `opened` is answered once the server
  // opened the channel or refused it.
  ForwardDriver(Connection& connection, std::string host, int port, UniqueFd end, Replier<void> opened);

  bool step() override;
  bool done() const override { return done_; }
  void abort(const platform::Error& reason) override;
  void addPollFds(std::vector<pollfd>& fds) const override;

 private:
  bool toChannel();
  bool fromChannel();
  void end(std::optional<platform::Error> error);

  ssh_session session_;
  const Connection* connection_;  // owns this driver, so outlives it
  std::string host_;
  int port_;
  ChannelHandle channel_;
  ChannelSetup setup_;
  UniqueFd fd_;
  std::optional<Replier<void>> opened_;
  std::string toSocket_;  // read from the channel, not yet written to the socketpair
  std::size_t toSocketOffset_ = 0;
  bool peerEof_ = false;  // the next hop closed its end
  bool done_ = false;
  std::unique_ptr<char[]> readBuffer_;
};

}  // namespace velnor::ssh
