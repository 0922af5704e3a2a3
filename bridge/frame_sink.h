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

  // Marks the current thread, while it lives, as one that must never wait in send() (an SSH
  // connection's loop handing terminal output on itself): send() then takes the frame even
  // beyond the queue's limit, and full() tells the thread that it should leave the next frames
  // to a thread that may wait. Scoped; nests.
  class NeverWaitScope {
   public:
    NeverWaitScope() : previous_(tNeverWait), previousFull_(tFull) {
      tNeverWait = true;
      tFull = false;
    }
    ~NeverWaitScope() {
      tNeverWait = previous_;
      tFull = previousFull_ || tFull;
    }
    NeverWaitScope(const NeverWaitScope&) = delete;
    NeverWaitScope& operator=(const NeverWaitScope&) = delete;
    // A frame sent inside this scope went beyond the limit.
    bool full() const { return tFull; }

   private:
    bool previous_;
    bool previousFull_;
  };
  static bool neverWait() { return tNeverWait; }
  // For sinks: a frame sent while neverWait() went beyond the limit.
  static void reportFull() { tFull = true; }

 private:
  static inline thread_local bool tMoreFollow = false;
  static inline thread_local bool tNeverWait = false;
  static inline thread_local bool tFull = false;
};

}  // namespace velnor::bridge
