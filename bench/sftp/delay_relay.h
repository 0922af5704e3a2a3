#pragma once
// A TCP relay on 127.0.0.1 that holds every byte for a fixed time in each direction: a link with
// that round trip and no rate limit of its own, for kernels built without tc's netem.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace velnor::bench {

// Thread safety: construct and destroy on one thread; runs threads of its own (four per link).
class DelayRelay {
 public:
  DelayRelay(std::uint16_t targetPort, std::chrono::milliseconds oneWay);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  struct Link;
  void acceptLoop();

  std::uint16_t targetPort_;
  std::chrono::milliseconds oneWay_;
  std::uint16_t port_ = 0;
  platform::UniqueFd listener_;
  platform::UniqueFd wakeRead_, wakeWrite_;
  std::mutex mutex_;  // guards links_
  std::vector<std::unique_ptr<Link>> links_;
  std::thread acceptor_;
};

}  // namespace velnor::bench
