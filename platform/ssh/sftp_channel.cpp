/*
 * Carries the byte stream of an SFTP client over one SSH channel. Bytes and close requests are
 * stored under the mutex and the connection's loop is woken; its calls to step() set the channel
 * up, write what is queued, read what arrived and notice the end. Errors, a requested close and an
 * abort all go through end(), which closes the channel and reports to the handler given to
 * start(). Callbacks run with the mutex released, because they may call send() or close(), which
 * lock it.
 */
#include "platform/ssh/detail/sftp_channel.h"

#include "platform/ssh/detail/connection.h"
#include "platform/ssh/error.h"

namespace velnor::ssh {

namespace {

// Small packets are joined up to this size, so that one write fills the window.
constexpr std::size_t kJoinedWrite = std::size_t{256} * 1024;

}  // namespace

SftpChannel::SftpChannel(Connection& connection, Replier<std::shared_ptr<SftpTransport>> opened)
    : ChannelDriver(connection, {[](ssh_channel c) { return ssh_channel_open_session(c); },
                                 [](ssh_channel c) { return ssh_channel_request_subsystem(c, "sftp"); }}),
      opened_(std::move(opened)) {
  keepReceiveWindow(kReceiveWindow);
}

void SftpChannel::post(std::function<void()> work) {
  auto conn = connection();
  if (!conn || ended_) return;
  std::weak_ptr<SftpChannel> weak = shared_from_this();
  // The task holds only a weak pointer, so queued work does not keep the channel alive, and it
  // checks ended_ again because the channel may end between posting and running.
  conn->post([weak, work = std::move(work)] {
    auto self = weak.lock();
    if (self && !self->ended_) work();
  });
}

bool SftpChannel::onOwnerThread() const {
  auto conn = connection();
  return conn && conn->onOwnerThread();
}

void SftpChannel::send(std::string bytes) {
  {
    std::lock_guard lock(mutex_);
    if (pipeEnded_) return;
    outbound_.push_back(std::move(bytes));
  }
  auto conn = connection();
  if (!conn) return;
  if (!conn->onOwnerThread()) {
    conn->wake();
    return;
  }
  // Here, not in the next step: that would first wait for the other channels' turns.
  if (!done() && isSetUp() && !closeRequested()) (void)writeOutbound();
}

void SftpChannel::start(std::function<void(std::string_view bytes)> onBytes, ClosedHandler onClosed) {
  bool already = false;
  std::optional<platform::Error> reason;
  {
    std::lock_guard lock(mutex_);
    onBytes_ = std::move(onBytes);
    onClosed_ = std::move(onClosed);
    already = pipeEnded_;
    reason = closeReason_;
  }
  // The pipe may have ended before a handler was set; end() then had no one to tell, and the saved
  // reason is delivered from here.
  if (already) reportClosed(std::move(reason));
  if (auto conn = connection()) conn->wake();
}

void SftpChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closeRequested_ = true;
  }
  if (auto conn = connection()) conn->wake();
}

bool SftpChannel::closeRequested() {
  std::lock_guard lock(mutex_);
  return closeRequested_;
}

bool SftpChannel::step() {
  if (done()) return false;
  const bool ready = setUp([this](const platform::Error& error) { end(error); },
                           [this] {
                             answerOnce(opened_, platform::Result<std::shared_ptr<SftpTransport>>(
                                                     std::static_pointer_cast<SftpTransport>(shared_from_this())));
                           });
  if (!ready) return false;
  // Looked at before writing, so a close drops bytes that are still queued.
  if (closeRequested()) {
    end(std::nullopt);
    return false;
  }
  bool progress = writeOutbound();
  // A false from writeOutbound() can mean a closed window or an error that ended the channel;
  // done() tells them apart.
  if (done()) return false;
  progress |= readInbound();
  if (done()) return false;
  if (closedAndDrained(false)) {
    end(connected() ? std::nullopt : std::optional<platform::Error>(lostError()));
    return false;
  }
  return progress;
}

bool SftpChannel::writeOutbound() {
  bool progress = false;
  for (;;) {
    // writing_ is refilled only once it is fully sent, so an unsent rest goes out first in the
    // next call and the byte order is kept.
    if (writingOffset_ == writing_.size()) {
      std::lock_guard lock(mutex_);
      if (outbound_.empty()) break;
      writing_.clear();
      writingOffset_ = 0;
      // The size is tested before each packet is added, so the buffer may pass the limit: 100 KiB
      // packets are joined to 300 KiB.
      while (!outbound_.empty() && writing_.size() < kJoinedWrite) {
        writing_ += outbound_.front();
        outbound_.pop_front();
      }
    }
    auto written = writeSome(std::string_view(writing_).substr(writingOffset_));
    if (!written) {
      end(written.error());
      return false;
    }
    if (*written == 0) break;  // window closed
    writingOffset_ += *written;
    progress = true;
    if (writingOffset_ < writing_.size()) break;  // the window took only part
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
  // The callback may close us; reading stops then.
  auto n = readSome(
      0, kReadPerTurn, [this] { return !closeRequested(); }, [&](std::string_view bytes) { onBytes(bytes); });
  if (!n) {
    end(n.error());
    return false;
  }
  std::size_t refilled = 0;
  if (*n < kReadPerTurn && !closeRequested()) {
    // All that had arrived is read: grow the window back.
    auto got = refillWindow([&](std::string_view bytes) { onBytes(bytes); });
    if (!got) {
      end(got.error());
      return false;
    }
    refilled = *got;
  }
  return *n + refilled > 0;
}

void SftpChannel::end(std::optional<platform::Error> reason) {
  if (!beginEnd()) return;
  ended_ = true;
  answerOnce(opened_, platform::Result<std::shared_ptr<SftpTransport>>(
                          reason && !reason->message.empty() ? *reason : platform::Error{"Channel closed", 0}));
  closeChannel();
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock that clears the queue, so bytes from a send() on another thread are
    // either cleared here or refused by the flag.
    pipeEnded_ = true;
    closeReason_ = reason;
    outbound_.clear();
  }
  reportClosed(std::move(reason));
}

void SftpChannel::reportClosed(std::optional<platform::Error> reason) {
  ClosedHandler onClosed;
  {
    std::lock_guard lock(mutex_);
    onClosed = onClosed_;
  }
  if (!onClosed) return;
  // Tested after the handler check, so an end without a handler does not use up the one report.
  // The exchange lets a single caller through when end() and start() both get here.
  if (closedReported_.exchange(true)) return;
  onClosed(std::move(reason));
}

void SftpChannel::abort(const platform::Error& reason) { end(reason); }

}  // namespace velnor::ssh
