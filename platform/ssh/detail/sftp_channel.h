#pragma once
// A session channel with the "sftp" subsystem as an SftpTransport, driven by the owner loop.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ssh/detail/channel_driver.h"
#include "platform/ssh/sftp_transport.h"

namespace velnor::ssh {

class Connection;

// Thread safety: post(), send(), start(), close() from any thread; step()/abort() and every
// callback on the owner thread (onClosed may run on the caller of start() when the pipe had
// already ended).
class SftpChannel : public SftpTransport, public ChannelDriver, public std::enable_shared_from_this<SftpChannel> {
 public:
  SftpChannel(Connection& connection, Replier<std::shared_ptr<SftpTransport>> opened);

  void post(std::function<void()> work) override;
  bool onOwnerThread() const override;
  // On the owner thread the bytes go out at once, as far as the window allows.
  void send(std::string bytes) override;
  void start(std::function<void(std::string_view bytes)> onBytes, ClosedHandler onClosed) override;
  void close() override;

  bool step() override;
  void abort(const platform::Error& reason) override;

 private:
  bool writeOutbound();
  bool readInbound();
  // libssh keeps a channel's receive window at 1.25 MB at most, which on a link with a 20 ms
  // round trip holds a download to about 30 MB/s however many READs are in flight. Room for the
  // read windows of a few transfers (plugins/ssh/read_window.h).
  static constexpr std::size_t kReceiveWindow = std::size_t{4} * 1024 * 1024;
  // Ends the pipe: with an error, or none for an orderly end.
  void end(std::optional<platform::Error> reason);
  void reportClosed(std::optional<platform::Error> reason);

  bool closeRequested();

  std::optional<Replier<std::shared_ptr<SftpTransport>>> opened_;
  std::string writing_;  // owner thread: bytes taken from outbound_ not yet written
  std::size_t writingOffset_ = 0;

  std::mutex mutex_;  // guards outbound_, onBytes_, onClosed_, pipeEnded_, closeReason_, closeRequested_
  std::deque<std::string> outbound_;
  std::function<void(std::string_view)> onBytes_;
  ClosedHandler onClosed_;
  bool pipeEnded_ = false;
  std::optional<platform::Error> closeReason_;  // once the pipe ended: why (none: orderly)
  bool closeRequested_ = false;
  std::atomic<bool> ended_{false};
  std::atomic<bool> closedReported_{false};
};

}  // namespace velnor::ssh
