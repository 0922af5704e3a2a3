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

  // True on a thread that has more frames to send right after this one (the call thread with
  // calls waiting): a sink may leave them to its writer, which writes them together.
  static bool moreFollow() { return tMoreFollow; }
  static void setMoreFollow(bool more) { tMoreFollow = more; }

 private:
  static inline thread_local bool tMoreFollow = false;
};

}  // namespace velnor::bridge
