#include "platform/ssh/forward_driver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/ssh/connection.h"
#include "platform/ssh/error.h"

namespace velnor::ssh {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kPerTurn = 512 * 1024;

}  // namespace

ForwardDriver::ForwardDriver(Connection& connection, std::string host, int port, UniqueFd end, Replier<void> opened)
    : session_(connection.session()),
      connection_(&connection),
      host_(std::move(host)),
      port_(port),
      channel_(ssh_channel_new(connection.session())),
      setup_(connection.session(),
             {[this](ssh_channel c) { return ssh_channel_open_forward(c, host_.c_str(), port_, "127.0.0.1", 0); }},
             ChannelSetup::Clock::now() + connection.timeout()),
      fd_(std::move(end)),
      opened_(std::move(opened)),
      readBuffer_(new char[kChunk]) {}

void ForwardDriver::addPollFds(std::vector<pollfd>& fds) const {
  if (!setup_.isReady() || done_) return;
  short events = 0;
  // Read from the next hop only while the window can take it; otherwise poll would spin.
  if (!peerEof_ && channel_ && ssh_channel_window_size(channel_.get()) > 0) events |= POLLIN;
  if (toSocketOffset_ < toSocket_.size()) events |= POLLOUT;
  if (events) fds.push_back(pollfd{fd_.get(), events, 0});
}

bool ForwardDriver::step() {
  if (done_) return false;
  const bool ready = setup_.stepToReady(
      channel_.get(), [this](const platform::Error& error) { end(error); },
      [this] {
        (*opened_)({});
        opened_.reset();
      });
  if (!ready) return false;
  bool progress = toChannel();
  if (done_) return false;
  progress |= fromChannel();
  if (done_) return false;
  if (peerEof_ || (ssh_channel_is_closed(channel_.get()) && toSocketOffset_ == toSocket_.size() &&
                   ssh_channel_poll(channel_.get(), 0) <= 0)) {
    end(std::nullopt);
    return false;
  }
  return progress;
}

bool ForwardDriver::toChannel() {
  bool progress = false;
  std::size_t moved = 0;
  char* buffer = readBuffer_.get();
  while (!peerEof_ && moved < kPerTurn) {
    const std::size_t window = ssh_channel_window_size(channel_.get());
    if (window == 0) break;
    ssize_t n = ::recv(fd_.get(), buffer, std::min(window, kChunk), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) peerEof_ = true;
      break;
    }
    if (n == 0) {
      peerEof_ = true;
      break;
    }
    int rc = ssh_channel_write(channel_.get(), buffer, static_cast<uint32_t>(n));
    if (rc != n) {
      end(ssh_is_connected(session_) ? platform::Error{"Forwarding channel write failed", 0}
                                     : connection_->lostError());
      return false;
    }
    moved += static_cast<std::size_t>(n);
    progress = true;
  }
  return progress;
}

bool ForwardDriver::fromChannel() {
  bool progress = false;
  std::size_t moved = 0;
  while (moved < kPerTurn) {
    if (toSocketOffset_ < toSocket_.size()) {
      ssize_t n = ::send(fd_.get(), toSocket_.data() + toSocketOffset_, toSocket_.size() - toSocketOffset_,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) peerEof_ = true;
        break;
      }
      toSocketOffset_ += static_cast<std::size_t>(n);
      moved += static_cast<std::size_t>(n);
      progress = true;
      if (toSocketOffset_ < toSocket_.size()) break;  // socketpair full: the channel waits
    }
    // Nothing more is read from the channel until the socketpair took the last chunk, so a
    // slow next hop closes the window instead of growing a buffer here.
    toSocketOffset_ = 0;
    int n = ssh_channel_read_nonblocking(channel_.get(), readBuffer_.get(), static_cast<uint32_t>(kChunk), 0);
    if (n == SSH_ERROR && !ssh_is_connected(session_)) {
      toSocket_.clear();
      end(connection_->lostError());
      return false;
    }
    if (n <= 0) {
      toSocket_.clear();
      break;
    }
    toSocket_.assign(readBuffer_.get(), static_cast<std::size_t>(n));
  }
  return progress;
}

void ForwardDriver::end(std::optional<platform::Error> error) {
  if (done_) return;
  done_ = true;
  if (opened_) {
    (*opened_)(error ? *error : platform::Error{"Channel closed", 0});
    opened_.reset();
  }
  if (channel_) {
    if (ssh_is_connected(session_) && !ssh_channel_is_closed(channel_.get())) ssh_channel_close(channel_.get());
    channel_.reset();
  }
  // The next hop sees its transport end.
  fd_.reset();
}

void ForwardDriver::abort(const platform::Error& reason) { end(reason); }

}  // namespace velnor::ssh
