#include "platform/ssh/detail/channel_driver.h"

#include "platform/ssh/detail/connection.h"
#include "platform/ssh/faults.h"

namespace velnor::ssh {

ChannelDriver::ChannelDriver(Connection& connection, std::vector<ChannelSetup::Step> steps)
    : connection_(connection.shared_from_this()),
      session_(connection.session()),
      channel_(injectedFailure(connection.faults()) ? nullptr : ssh_channel_new(connection.session())),
      setup_(connection.session(), std::move(steps), ChannelSetup::Clock::now() + connection.timeout(),
             connection.faults()),
      readBuffer_(new char[kReadChunk]) {}

ChannelDriver::~ChannelDriver() { stopWatching(); }

void ChannelDriver::watchArrivals() {
  if (!channel_ || watching_) return;
  callbacks_.userdata = this;
  callbacks_.channel_data_function = &ChannelDriver::noteArrival;
  ssh_callbacks_init(&callbacks_);
  watching_ = ssh_set_channel_callbacks(channel_.get(), &callbacks_) == SSH_OK;
}

int ChannelDriver::noteArrival(ssh_session /*session*/, ssh_channel /*channel*/, void* /*data*/, uint32_t /*len*/,
                               int isStderr, void* self) {
  static_cast<ChannelDriver*>(self)->arrived_[isStderr != 0 ? 1 : 0] = true;
  return 0;  // nothing taken: the bytes stay buffered for the read
}

void ChannelDriver::stopWatching() {
  // libssh may keep a freed channel until the server's close, and would call back into a
  // driver that is gone.
  if (watching_ && channel_) ssh_remove_channel_callbacks(channel_.get(), &callbacks_);
  watching_ = false;
}

platform::Result<std::size_t> ChannelDriver::writeSome(std::string_view bytes) {
  const std::size_t n = std::min(bytes.size(), window());
  if (n == 0) return std::size_t{0};
  const int rc = ssh_channel_write(channel_.get(), bytes.data(), static_cast<uint32_t>(n));
  if (rc < 0) return connected() ? platform::Error{"Channel write failed", 0} : lostError();
  return static_cast<std::size_t>(rc);
}

platform::Result<std::size_t> ChannelDriver::readInto(int stream, char* dest, std::size_t capacity) {
  if (watching_) {
    // Cleared before reading: what arrives while we read sets it again.
    if (!arrived_[stream]) return std::size_t{0};
    arrived_[stream] = false;
  }
  std::size_t total = 0;
  bool dry = false;
  while (total < capacity && !done_ && channel_) {
    const auto want = static_cast<uint32_t>(std::min<std::size_t>(capacity - total, UINT32_MAX));
    const int n = ssh_channel_read_nonblocking(channel_.get(), dest + total, want, stream);
    if (n == SSH_ERROR && !connected()) return lostError();
    if (n <= 0) {
      dry = true;
      break;
    }
    total += static_cast<std::size_t>(n);
    readSinceRefill_ += static_cast<std::size_t>(n);
    // Fewer than asked: libssh's buffer is empty. Asking again would only poll the socket, which
    // the loop's poll() watches anyway; a stream of output reads on while it lasts.
    if (watching_ && static_cast<uint32_t>(n) < want && total < kStreamingRead) {
      dry = true;
      break;
    }
  }
  if (watching_ && !dry) arrived_[stream] = true;
  return total;
}

platform::Result<std::size_t> ChannelDriver::refillWindowInto() {
  if (receiveWindow_ == 0 || readSinceRefill_ < receiveWindow_ / 2 || done_ || !channel_) return std::size_t{0};
  // On a closed channel this read would fail and leave libssh's (sticky) error text behind.
  if (!ssh_channel_is_open(channel_.get()) || ssh_channel_is_eof(channel_.get())) return std::size_t{0};
  // A read asking for more than the window and the buffered bytes hold makes libssh grow the
  // window to that size less what it buffers; with no time-out it returns what has arrived,
  // which can be up to the whole request, hence a buffer of the window's size (touched only
  // as far as bytes are copied).
  if (!refillBuffer_) refillBuffer_.reset(new char[receiveWindow_]);
  const int n =
      ssh_channel_read_timeout(channel_.get(), refillBuffer_.get(), static_cast<uint32_t>(receiveWindow_), 0, 0);
  if (n == SSH_ERROR) {
    if (!connected()) return lostError();
    return std::size_t{0};
  }
  readSinceRefill_ = n > 0 ? static_cast<std::size_t>(n) : 0;
  return readSinceRefill_;
}

bool ChannelDriver::closedAndDrained(bool withStandardError) const {
  return ssh_channel_is_closed(channel_.get()) && ssh_channel_poll(channel_.get(), 0) <= 0 &&
         (!withStandardError || ssh_channel_poll(channel_.get(), 1) <= 0);
}

std::size_t ChannelDriver::window() const { return channel_ ? ssh_channel_window_size(channel_.get()) : 0; }

bool ChannelDriver::connected() const { return sessionUsable(session_); }

platform::Error ChannelDriver::lostError(std::string fallback) const {
  if (auto connection = connection_.lock()) return connection->lostError(std::move(fallback));
  return libsshError(session_, std::move(fallback));
}

bool ChannelDriver::beginEnd() {
  if (done_) return false;
  done_ = true;
  return true;
}

void ChannelDriver::closeChannel() {
  if (!channel_) return;
  stopWatching();
  if (connected() && !ssh_channel_is_closed(channel_.get())) ssh_channel_close(channel_.get());
  channel_.reset();
}

}  // namespace velnor::ssh
