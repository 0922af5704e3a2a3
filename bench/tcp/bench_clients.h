#pragma once
// The clients the socket benchmark compares; each writes bytes to one echo connection and counts
// what comes back.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "bench/tcp/bridge_links.h"

namespace velnor::bench {

// Counts echoed bytes. Thread safety: any thread.
class Meter {
 public:
  void add(std::size_t bytes);
  std::uint64_t total();
  // False when `timeout` passed first.
  bool waitFor(std::uint64_t total, std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;  // guards total_
  std::condition_variable changed_;
  std::uint64_t total_ = 0;
};

// Thread safety: write() from one thread; the meter counts on the client's receiving thread.
class EchoClient {
 public:
  virtual ~EchoClient() = default;
  virtual std::string name() const = 0;
  virtual void write(std::string_view bytes) = 0;
  Meter& meter() { return meter_; }

 protected:
  Meter meter_;
};

// A blocking POSIX socket with a reader thread: what the platform can do without us.
std::unique_ptr<EchoClient> plainClient(std::uint16_t port);
// The plugin driven directly, no transport (base64 and events, no frames).
std::unique_ptr<EchoClient> pluginClient(std::uint16_t port);
// The plugin through a host scene: JSON frames over `link` (stdio or WebSocket).
std::unique_ptr<EchoClient> bridgeClient(std::string name, std::unique_ptr<FrameLink> link, std::uint16_t port);

// Opens `count` sockets through `link` to the echo server and waits until all are ready.
bool openSockets(FrameLink& link, std::uint16_t port, int count);

}  // namespace velnor::bench
