#pragma once
// A direct-tcpip channel pumped to one end of a socketpair, over which the next hop's SSH
// connection runs.

#include <memory>
#include <optional>
#include <string>

#include "platform/ssh/detail/channel_driver.h"
#include "platform/unique_fd.h"

namespace velnor::ssh {

using platform::UniqueFd;

// Thread safety: owner thread only.
class ForwardDriver : public ChannelDriver {
 public:
  // `end` is our end of the socketpair (non-blocking). `opened` is answered once the server
  // opened the channel or refused it.
  ForwardDriver(Connection& connection, std::string host, int port, UniqueFd end, Replier<void> opened);

  bool step() override;
  void abort(const platform::Error& reason) override;
  void addPollFds(std::vector<pollfd>& fds) const override;

 private:
  bool toChannel();
  bool fromChannel();
  // Passes the channel's EOF on as the end of the next hop's transport, once all read before
  // it was handed over.
  bool passEof();
  // Whether the next hop closed its end; for when the window keeps us from reading it.
  bool peerClosed() const;
  void end(std::optional<platform::Error> error);

  std::string host_;
  int port_;
  UniqueFd fd_;
  std::optional<Replier<void>> opened_;
  std::string toSocket_;  // read from the channel, not yet written to the socketpair
  std::size_t toSocketOffset_ = 0;
  bool peerEof_ = false;    // the next hop closed its end
  bool eofPassed_ = false;  // the channel's EOF reached the next hop
  std::unique_ptr<char[]> socketBuffer_;
};

}  // namespace velnor::ssh
