#include "platform/ssh/detail/forward_driver.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/ssh/detail/connection.h"
#include "platform/ssh/error.h"

namespace velnor::ssh {

ForwardDriver::ForwardDriver(Connection& connection, std::string host, int port, UniqueFd end, Replier<void> opened)
    : ChannelDriver(connection, {[this](ssh_channel c) {
                      return ssh_channel_open_forward(c, host_.c_str(), port_, "127.0.0.1", 0);
                    }}),
      host_(std::move(host)),
      port_(port),
      fd_(std::move(end)),
      opened_(std::move(opened)),
      socketBuffer_(new char[kReadChunk]),
      fromChannelBuffer_(new char[kToSocketBytes]) {
  keepReceiveWindow(kForwardWindow);
}

void ForwardDriver::addPollFds(std::vector<pollfd>& fds) const {
  if (!isSetUp() || done()) return;
  short events = 0;
  // Read from the next hop only while the window can take it; otherwise poll would spin. Once
  // its transport ended on our side, its close must be seen anyway.
  if (!peerEof_ && window() > 0) {
    events |= POLLIN;
  } else if (!peerEof_ && eofPassed_) {
    events |= POLLRDHUP;
  }
  if (!toSocket_.empty()) events |= POLLOUT;
  if (events) fds.push_back(pollfd{fd_.get(), events, 0});
}

bool ForwardDriver::step() {
  if (done()) return false;
  const bool ready = setUp([this](const platform::Error& error) { end(error); },
                           [this] { answerOnce(opened_, platform::Result<void>()); });
  if (!ready) return false;
  bool progress = toChannel();
  if (done()) return false;
  progress |= fromChannel();
  if (done()) return false;
  progress |= passEof();
  if (peerEof_ || (toSocket_.empty() && closedAndDrained(false))) {
    end(std::nullopt);
    return false;
  }
  return progress;
}

bool ForwardDriver::toChannel() {
  std::size_t moved = 0;
  while (!peerEof_ && moved < kReadPerTurn) {
    // Never more than the window takes, so that every byte read is written at once.
    const std::size_t room = std::min(window(), kReadChunk);
    if (room == 0) {
      if (eofPassed_ && peerClosed()) peerEof_ = true;
      break;
    }
    // The next hop's client writes a packet in several small writes. Each written on its own
    // is a channel packet of its own, which the server forwards as a small TCP segment of its
    // own; the next server then holds its ACK back (delayed ACK) while the sender's Nagle waits
    // for it: about 40 ms a round trip. So gather what the socket pair holds first, and write
    // it into the channel in one piece.
    std::size_t gathered = 0;
    while (gathered < room) {
      const ssize_t n = ::recv(fd_.get(), socketBuffer_.get() + gathered, room - gathered, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) peerEof_ = true;
        break;
      }
      if (n == 0) {
        peerEof_ = true;
        break;
      }
      gathered += static_cast<std::size_t>(n);
    }
    if (gathered == 0) break;
    auto written = writeSome(std::string_view(socketBuffer_.get(), gathered));
    if (!written || *written != gathered) {
      end(written ? platform::Error{"Forwarding channel write failed", 0} : written.error());
      return false;
    }
    moved += gathered;
    if (gathered < room) break;  // the socket pair is empty
  }
  return moved > 0;
}

bool ForwardDriver::fromChannel() {
  bool progress = false;
  std::size_t moved = 0;
  while (moved < kReadPerTurn) {
    if (!toSocket_.empty()) {
      ssize_t n = ::send(fd_.get(), toSocket_.data(), toSocket_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) peerEof_ = true;
        break;
      }
      toSocket_.remove_prefix(static_cast<std::size_t>(n));
      moved += static_cast<std::size_t>(n);
      progress = true;
      if (!toSocket_.empty()) break;  // socketpair full: the channel waits
    }
    // Nothing more is read from the channel until the socketpair took the last bytes, so a
    // slow next hop closes the window instead of growing a buffer here. All that libssh holds
    // goes in one write: one wake-up of the next hop's loop, not one per 32 KiB packet.
    auto n = readInto(0, fromChannelBuffer_.get(), kToSocketBytes);
    if (!n) {
      end(n.error());
      return false;
    }
    toSocket_ = std::string_view(fromChannelBuffer_.get(), *n);
    if (*n > 0) continue;
    // All that had arrived went on to the next hop: the window grows back. A next hop that
    // does not keep up never gets here, and the window closes.
    auto refilled = refillWindow([this](std::string_view bytes) { toSocket_ = bytes; });
    if (!refilled) {
      end(refilled.error());
      return false;
    }
    if (*refilled == 0) break;
  }
  return progress;
}

bool ForwardDriver::passEof() {
  // The jump host's EOF (its target went away) reads as 0 bytes, like "no data": without it
  // passed on, the next hop would wait for ever on a transport that is gone.
  if (eofPassed_ || !toSocket_.empty() || !ssh_channel_is_eof(channel()) || ssh_channel_poll(channel(), 0) > 0) {
    return false;
  }
  ::shutdown(fd_.get(), SHUT_WR);
  eofPassed_ = true;
  return true;
}

bool ForwardDriver::peerClosed() const {
  pollfd p{fd_.get(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void ForwardDriver::end(std::optional<platform::Error> error) {
  if (!beginEnd()) return;
  answerOnce(opened_, platform::Result<void>(error ? *error : platform::Error{"Channel closed", 0}));
  closeChannel();
  // The next hop sees its transport end; when this connection died, it must find it so.
  if (!connected()) {
    if (auto c = connection()) c->markDisconnected();
  }
  fd_.reset();
}

void ForwardDriver::abort(const platform::Error& reason) { end(reason); }

}  // namespace velnor::ssh
