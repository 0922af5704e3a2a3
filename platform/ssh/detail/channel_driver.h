#pragma once
// What the channel drivers share: the channel and its setup, the end, writes that never exceed
// the channel's window, and reads bounded per loop turn.

#include <libssh/callbacks.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/ssh/detail/channel_setup.h"
#include "platform/ssh/detail/driver.h"
#include "platform/ssh/detail/libssh_handles.h"
#include "platform/ssh/detail/reply.h"

namespace velnor::ssh {

class Connection;

// Thread safety: owner thread only.
class ChannelDriver : public Driver {
 public:
  ~ChannelDriver() override;
  ChannelDriver(const ChannelDriver&) = delete;
  ChannelDriver& operator=(const ChannelDriver&) = delete;

  bool done() const final { return done_; }

 protected:
  // Bytes read from libssh per call.
  static constexpr std::size_t kReadChunk = std::size_t{64} * 1024;
  // Bytes one channel reads per loop turn, so that the other channels get their turn.
  static constexpr std::size_t kReadPerTurn = std::size_t{256} * 1024;
  // Output per turn from which more is taken to follow at once: a socket read's worth.
  static constexpr std::size_t kStreamingRead = 4096;

  // Allocates the channel; `steps` open it and send its requests (ChannelSetup).
  ChannelDriver(Connection& connection, std::vector<ChannelSetup::Step> steps);

  // One attempt of the setup (ChannelSetup::stepToReady): true once the channel is ready.
  template <class Failed, class Opened>
  bool setUp(Failed&& failed, Opened&& opened) {
    return setup_.stepToReady(channel_.get(), std::forward<Failed>(failed), std::forward<Opened>(opened));
  }
  bool isSetUp() const { return setup_.isReady(); }

  // Writes the start of `bytes`, no more than the window takes (a blocking write into a full
  // window would stall the loop). The count written, 0 while the window is closed; an Error
  // when the write failed: the connection's when it was lost, else "Channel write failed".
  platform::Result<std::size_t> writeSome(std::string_view bytes);

  // Reads `stream` (0 standard output, 1 standard error) while libssh holds data for it, up to
  // `budget` bytes, as long as `more()` holds; each chunk goes to `onChunk(std::string_view)`.
  // The bytes read, or the connection's error when it was lost.
  template <class More, class OnChunk>
  platform::Result<std::size_t> readSome(int stream, std::size_t budget, More&& more, OnChunk&& onChunk) {
    std::size_t total = 0;
    while (total < budget && !done_ && channel_ && more()) {
      auto n = readInto(stream, readBuffer_.get(), std::min(kReadChunk, budget - total));
      if (!n) return n.error();
      if (*n == 0) break;
      total += *n;
      onChunk(std::string_view(readBuffer_.get(), *n));
    }
    return total;
  }
  // Reads `stream` into `dest` while libssh holds data for it, up to `capacity` bytes. The bytes
  // read, or the connection's error when it was lost.
  platform::Result<std::size_t> readInto(int stream, char* dest, std::size_t capacity);

  // From now on reads skip a stream that nothing arrived for since it was last read dry: each
  // read that finds a stream empty costs libssh a poll of the socket, two streams on every turn
  // for an echo. libssh tells of arrivals by its data callback, which leaves the bytes buffered.
  void watchArrivals();

  // From now on the server may send up to `bytes` ahead of our reads, where libssh grants
  // 1.28 MB at most (with a 20 ms round trip, about 30 MB/s however much the layers above keep
  // in flight). Set before the first read.
  void keepReceiveWindow(std::size_t bytes) { receiveWindow_ = bytes; }
  // Once half the kept window was read, grows it back to its full size (one WINDOW_ADJUST);
  // what arrived meanwhile goes to `onChunk` (at most the window). Called only while the reader
  // keeps up: a reader that stops calling it lets the window close. The bytes read, or the
  // connection's error when it was lost.
  template <class OnChunk>
  platform::Result<std::size_t> refillWindow(OnChunk&& onChunk) {
    auto n = refillWindowInto();
    if (!n || *n == 0) return n;
    onChunk(std::string_view(refillBuffer_.get(), *n));
    return n;
  }

  // The server closed the channel and libssh holds nothing more to read of standard output
  // (and of standard error, when `withStandardError`).
  bool closedAndDrained(bool withStandardError) const;
  // The window the server granted for writes.
  std::size_t window() const;
  bool connected() const;
  // "closed" once the client was closed, else the connection's error (Connection::lostError).
  platform::Error lostError(std::string fallback = "Connection lost") const;

  // The first half of every end: false when the driver had ended already.
  bool beginEnd();
  // The second half: closes the channel (when the connection still stands) and frees it.
  void closeChannel();

  ssh_channel channel() const { return channel_.get(); }
  // The connection, while it exists (posting and waking from other threads).
  std::shared_ptr<Connection> connection() const { return connection_.lock(); }

 private:
  std::weak_ptr<Connection> connection_;  // weak: an SFTP channel may outlive it
  ssh_session session_;
  ssh_channel_callbacks_struct callbacks_{};  // set on channel_ while watching; outlives it
  bool watching_ = false;
  bool arrived_[2] = {true, true};  // per stream, while watching: libssh may hold bytes for it
  ChannelHandle channel_;
  ChannelSetup setup_;
  bool done_ = false;
  std::unique_ptr<char[]> readBuffer_;
  std::size_t receiveWindow_ = 0;           // 0: libssh's own
  std::size_t readSinceRefill_ = SIZE_MAX;  // the first refill is due at once
  std::unique_ptr<char[]> refillBuffer_;    // receiveWindow_ bytes, once needed

  platform::Result<std::size_t> refillWindowInto();
  static int noteArrival(ssh_session session, ssh_channel channel, void* data, uint32_t len, int isStderr, void* self);
  void stopWatching();
};

// Answers a caller still waiting for the channel, once.
template <class T>
void answerOnce(std::optional<Replier<T>>& waiting, platform::Result<T> answer) {
  if (!waiting) return;
  (*waiting)(std::move(answer));
  waiting.reset();
}

}  // namespace velnor::ssh
