#pragma once
// A direct-tcpip channel pumped to one end of a socketpair, over which the next hop's SSH
// connection runs.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

  // What the jump host may send ahead of us. libssh's 1.28 MB, refilled at half, was below what
  // the next hop keeps in flight itself (its SFTP channel alone takes 4 MiB, sftp_channel.h), so
  // a stall of either loop starved the other. Costs no memory beyond what the next hop allows:
  // every byte here is one its own windows let the far server send.
  static constexpr std::size_t kForwardWindow = std::size_t{8} * 1024 * 1024;
  // Bytes of the channel written to the socketpair at once at most.
  static constexpr std::size_t kToSocketBytes = kReadPerTurn;

  std::string host_;
  int port_;
  UniqueFd fd_;
  std::optional<Replier<void>> opened_;
  // Read from the channel, not yet written to the socketpair: in fromChannelBuffer_, or in the
  // window refill's buffer.
  std::string_view toSocket_;
  bool peerEof_ = false;    // the next hop closed its end
  bool eofPassed_ = false;  // the channel's EOF reached the next hop
  std::unique_ptr<char[]> socketBuffer_;
  std::unique_ptr<char[]> fromChannelBuffer_;  // kToSocketBytes
};

}  // namespace velnor::ssh
