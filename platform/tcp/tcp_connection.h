#pragma once
// A plain TCP client connection (no TLS) whose callbacks run on a TcpQueue.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/tcp/tcp_queue.h"

namespace velnor::platform {

enum class TcpState { setup, preparing, ready, failed, cancelled };

struct TcpEndpoint {
  std::string host;  // a name, an IPv4 or an IPv6 literal
  std::uint16_t port = 0;
};

struct TcpOptions {
  bool noDelay = false;
  bool keepAlive = false;
};

// Connects to every address the host resolves to in turn until one answers. Errors are the
// system's descriptions. After cancel() the state handler hears `cancelled` once and nothing
// else is called back; sends not yet done then are dropped.
// Thread safety: any thread; every handler runs on the queue given at construction.
class TcpConnection {
 public:
  // `error` is set with `failed`.
  using StateHandler = std::function<void(TcpState state, const std::optional<std::string>& error)>;
  // Either data (1..maximum bytes, valid only during the call), or `complete` (the peer ended
  // the stream), or an error.
  using ReceiveHandler =
      std::function<void(std::span<const std::uint8_t> data, bool complete, const std::optional<std::string>& error)>;
  // Called once the bytes are handed to the system; `error` when that failed.
  using SendCompletion = std::function<void(const std::optional<std::string>& error)>;

  TcpConnection(const TcpQueue& queue, TcpEndpoint endpoint, TcpOptions options);
  ~TcpConnection();  // cancels
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Set once, before start().
  void setStateHandler(StateHandler handler);
  // Resolves the host and connects; reports `preparing`, then `ready` or `failed`.
  void start();
  // One receive at a time, once ready. Completes when at least one byte (at most `maximum`)
  // has arrived, at the end of the stream, or on an error.
  void receive(std::size_t maximum, ReceiveHandler handler);
  // Queues `data` as one message; sends go out in order once ready, one at a time.
  void send(std::vector<std::uint8_t> data, SendCompletion completion);
  void cancel();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velnor::platform
