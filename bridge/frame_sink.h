#pragma once

#include <chrono>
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

  // Frames sent on this thread while it lives may wait up to `upTo` for the scene's next frame,
  // so that both leave in one write (a keystroke's answer with its echo): one wake-up of the
  // page instead of two. A sink that cannot hold them sends them at once; the order stays.
  // Scoped; nests.
  class HoldScope {
   public:
    explicit HoldScope(std::chrono::microseconds upTo) : previous_(tHold) { tHold = upTo; }
    ~HoldScope() { tHold = previous_; }
    HoldScope(const HoldScope&) = delete;
    HoldScope& operator=(const HoldScope&) = delete;

   private:
    std::chrono::microseconds previous_;
  };
  // How long a frame sent now may be held (zero: not at all).
  static std::chrono::microseconds holdFor() { return tHold; }
  // A frame sent on this thread while it lives carries a secret: the sink wipes it once written,
  // and wherever it drops it. Scoped; nests.
  class SecretScope {
   public:
    SecretScope() : previous_(tSecret) { tSecret = true; }
    ~SecretScope() { tSecret = previous_; }
    SecretScope(const SecretScope&) = delete;
    SecretScope& operator=(const SecretScope&) = delete;

   private:
    bool previous_;
  };
  static bool secret() { return tSecret; }

  // For sinks: a frame sent while neverWait() went beyond the limit.
  static void reportFull() { tFull = true; }

 private:
  static inline thread_local bool tMoreFollow = false;
  static inline thread_local bool tNeverWait = false;
  static inline thread_local bool tFull = false;
  static inline thread_local bool tSecret = false;
  static inline thread_local std::chrono::microseconds tHold{0};
};

}  // namespace velnor::bridge
