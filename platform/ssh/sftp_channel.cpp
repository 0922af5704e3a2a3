#include "platform/ssh/sftp_channel.h"

#include <algorithm>

#include "platform/ssh/connection.h"
#include "platform/ssh/error.h"

namespace velnor::ssh {

namespace {

constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kReadPerTurn = 512 * 1024;

}  // namespace

SftpChannel::SftpChannel(Connection& connection, Replier<std::shared_ptr<SftpTransport>> opened)
    : connection_(connection.shared_from_this()),
      session_(connection.session()),
      channel_(ssh_channel_new(connection.session())),
      setup_(connection.session(),
             {[](ssh_channel c) { return ssh_channel_open_session(c); },
              [](ssh_channel c) { return ssh_channel_request_subsystem(c, "sftp"); }},
             ChannelSetup::Clock::now() + connection.timeout()),
      opened_(std::move(opened)),
      readBuffer_(new char[kReadSize]) {}

platform::Error SftpChannel::lost(std::string fallback) const {
  if (auto connection = connection_.lock()) return connection->lostError(std::move(fallback));
  return libsshError(session_, std::move(fallback));
}

void SftpChannel::post(std::function<void()> work) {
  auto connection = connection_.lock();
  if (!connection || ended_) return;
  std::weak_ptr<SftpChannel> weak = shared_from_this();
  connection->post([weak, work = std::move(work)] {
    auto self = weak.lock();
    if (self && !self->ended_) work();
  });
}

void SftpChannel::send(std::string bytes) {
  {
    std::lock_guard lock(mutex_);
    if (closeReason_) return;
    outbound_.push_back(std::move(bytes));
  }
  if (auto connection = connection_.lock()) connection->wake();
}

void SftpChannel::start(std::function<void(std::string_view bytes)> onBytes,
                        std::function<void(platform::Error reason)> onClosed) {
  std::optional<platform::Error> already;
  {
    std::lock_guard lock(mutex_);
    onBytes_ = std::move(onBytes);
    onClosed_ = std::move(onClosed);
    already = closeReason_;
  }
  if (already) reportClosed(*already);
  if (auto connection = connection_.lock()) connection->wake();
}

void SftpChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closeRequested_ = true;
  }
  if (auto connection = connection_.lock()) connection->wake();
}

bool SftpChannel::step() {
  if (done_) return false;
  const bool ready = setup_.stepToReady(
      channel_.get(), [this](const platform::Error& error) { end(error); },
      [this] {
        (*opened_)(std::static_pointer_cast<SftpTransport>(shared_from_this()));
        opened_.reset();
      });
  if (!ready) return false;
  bool closeRequested;
  {
    std::lock_guard lock(mutex_);
    closeRequested = closeRequested_;
  }
  if (closeRequested) {
    end(platform::Error{});
    return false;
  }
  bool progress = writeOutbound();
  if (done_) return false;
  progress |= readInbound();
  if (done_) return false;
  if (ssh_channel_is_closed(channel_.get()) && ssh_channel_poll(channel_.get(), 0) <= 0) {
    end(ssh_is_connected(session_) ? platform::Error{} : lost("Connection lost"));
    return false;
  }
  return progress;
}

bool SftpChannel::writeOutbound() {
  bool progress = false;
  for (;;) {
    if (writingOffset_ == writing_.size()) {
      std::lock_guard lock(mutex_);
      if (outbound_.empty()) break;
      // Small packets are joined so that one write fills the window.
      writing_.clear();
      writingOffset_ = 0;
      while (!outbound_.empty() && writing_.size() < 256 * 1024) {
        writing_ += outbound_.front();
        outbound_.pop_front();
      }
    }
    const std::size_t window = ssh_channel_window_size(channel_.get());
    if (window == 0) break;
    const auto n = static_cast<uint32_t>(std::min(writing_.size() - writingOffset_, window));
    int rc = ssh_channel_write(channel_.get(), writing_.data() + writingOffset_, n);
    if (rc < 0) {
      end(lost("Channel write failed"));
      return false;
    }
    writingOffset_ += static_cast<std::size_t>(rc);
    progress = true;
    if (static_cast<uint32_t>(rc) < n) break;
  }
  return progress;
}

bool SftpChannel::readInbound() {
  std::function<void(std::string_view)> onBytes;
  {
    std::lock_guard lock(mutex_);
    onBytes = onBytes_;
  }
  if (!onBytes) return false;  // not started: the server sends nothing before our INIT anyway
  bool progress = false;
  std::size_t readThisTurn = 0;
  while (readThisTurn < kReadPerTurn && channel_) {
    int n = ssh_channel_read_nonblocking(channel_.get(), readBuffer_.get(), static_cast<uint32_t>(kReadSize), 0);
    if (n == SSH_ERROR && !ssh_is_connected(session_)) {
      end(lost("Connection lost"));
      return false;
    }
    if (n <= 0) break;
    readThisTurn += static_cast<std::size_t>(n);
    progress = true;
    onBytes(std::string_view(readBuffer_.get(), static_cast<std::size_t>(n)));
    if (done_) return false;  // the callback closed us
    std::lock_guard lock(mutex_);
    if (closeRequested_) break;
  }
  return progress;
}

void SftpChannel::end(platform::Error reason) {
  if (done_) return;
  done_ = true;
  ended_ = true;
  if (opened_) {
    (*opened_)(reason.message.empty() ? platform::Error{"Channel closed", 0} : reason);
    opened_.reset();
  }
  if (channel_) {
    if (ssh_is_connected(session_) && !ssh_channel_is_closed(channel_.get())) ssh_channel_close(channel_.get());
    channel_.reset();
  }
  {
    std::lock_guard lock(mutex_);
    closeReason_ = reason;
    outbound_.clear();
  }
  reportClosed(std::move(reason));
}

void SftpChannel::reportClosed(platform::Error reason) {
  std::function<void(platform::Error)> onClosed;
  {
    std::lock_guard lock(mutex_);
    onClosed = onClosed_;
  }
  if (!onClosed) return;
  if (closedReported_.exchange(true)) return;
  onClosed(std::move(reason));
}

void SftpChannel::abort(const platform::Error& reason) { end(reason); }

}  // namespace velnor::ssh
