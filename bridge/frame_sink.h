#pragma once

#include <string>

namespace velnor::bridge {

// Where a scene's outgoing frames go (a WebSocket, stdout, a test).
// Thread safety: any thread. send() blocks while the peer is slow and the transport's queue is
// full (so events are never dropped and memory stays bounded); after the peer is gone it drops.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void send(std::string frame) = 0;
};

}  // namespace velnor::bridge
