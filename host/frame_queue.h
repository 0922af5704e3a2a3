#pragma once
// Outgoing frames of one scene, bounded by bytes: the back-pressure between plugins and a slow page.

#include <sys/uio.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bridge/frame_sink.h"

namespace velnor::host {

// Marks the current thread as one that must never wait in FrameQueue::send (a transport's IO
// thread): frames sent from it are queued over the limit instead, and never written directly.
// Scoped; nests.
class NonBlockingThreadScope {
 public:
  NonBlockingThreadScope();
  ~NonBlockingThreadScope();
  NonBlockingThreadScope(const NonBlockingThreadScope&) = delete;
  NonBlockingThreadScope& operator=(const NonBlockingThreadScope&) = delete;
  static bool active();

 private:
  bool previous_;
};

// Thread safety: any thread. send() waits while `limit` bytes are pending (queued or being
// written) so events are never dropped and memory stays bounded; a frame larger than the limit
// still goes once nothing else is pending. After close() frames are dropped and waiters released.
// One consumer (the transport's writer) waits for frames and reports them written; with a direct
// write set, a sender that finds nothing queued or being written writes its frame itself (unless
// it has more to send at once: moreFollow()), together with frames held for it. Only the
// queue's holder thread (HolderScope) holds frames, and it releases them at their deadline.
class FrameQueue final : public bridge::FrameSink {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kDefaultLimit = 16u * 1024u * 1024u;
  // What a direct write put on the wire: `frames` whole frames, then `skip` wire bytes of the
  // next one.
  struct Written {
    std::size_t frames = 0;
    std::size_t skip = 0;
  };
  // Puts `frames` on the wire without waiting, as far as the descriptor takes them (nothing on
  // any failure: the consumer meets the failure and reports it).
  using DirectWrite = std::function<Written(std::span<const std::string> frames)>;
  // For a DirectWrite: what `bytes` written of `iov` (`perFrame` entries per frame) amount to.
  static Written countWritten(std::span<const iovec> iov, std::size_t perFrame, std::size_t bytes);

  // Marks the current thread, while it lives, as the one that holds frames of `queue` (the
  // transport's reader, which waits no longer than heldWait() and then calls releaseHeld()).
  // Frames sent on other threads are never held. Scoped.
  class HolderScope {
   public:
    explicit HolderScope(const FrameQueue& queue);
    ~HolderScope();
    HolderScope(const HolderScope&) = delete;
    HolderScope& operator=(const HolderScope&) = delete;

   private:
    const FrameQueue* previous_;
  };

  explicit FrameQueue(std::size_t limitBytes = kDefaultLimit);

  // Set before the first send. Runs on the sending thread, one at a time and never beside the
  // consumer's own write; what it leaves unwritten goes to the consumer first, its written part
  // skipped. Never called once close() has returned.
  void setDirectWrite(DirectWrite write);

  void send(std::string frame) override;

  // Consumer, blocking: moves every queued frame into `batch`, while no direct write is running
  // and no frame is held; false once closed. `skip` is how many wire bytes of the first frame a
  // sender has written.
  bool waitTake(std::vector<std::string>& batch, std::size_t& skip);
  // Consumer: the taken frames, `bytes` of them, have left the process; `batch` is emptied (the
  // frames that carry a secret wiped).
  void written(std::size_t bytes, std::vector<std::string>& batch);
  // Consumer: done with taken frames it could not write; those that carry a secret are wiped.
  void release(std::vector<std::string>& batch);

  // Holder: how long the frames held now may still wait, as ppoll() takes it (none: nothing is
  // held; zero: their time has come).
  std::optional<timespec> heldWait() const;
  // Holder: writes the held frames now (or leaves them to whoever is writing).
  void releaseHeld();

  // Waits until every frame sent so far is written, or the queue is closed; held frames go.
  void waitDrained();
  // Drops queued frames and refuses new ones; releases every waiter and waits for a direct write
  // under way (it does not block). Idempotent; not from a direct write.
  void close();

  bool isClosed() const;
  std::size_t pendingBytes() const;

 private:
  // With the lock held: writes the queued (held) frames and then `frame`, if any, on this
  // thread; `frame` is counted as pending already.
  void writeDirectly(std::unique_lock<std::mutex>& lock, std::optional<std::string> frame);
  bool canWriteDirectly() const;  // under mutex_
  // Under mutex_: wipes the frames of `frames` sent as secret (FrameSink::SecretScope).
  template <class Frames>
  void wipeSecrets(Frames& frames);

  const std::size_t limit_;

  mutable std::mutex mutex_;        // guards everything below
  std::condition_variable space_;   // senders waiting for room, waitDrained, close
  std::condition_variable filled_;  // waitTake
  DirectWrite direct_;              // called without the lock, while directWriting_
  std::deque<std::string> frames_;
  std::size_t frontSkip_ = 0;  // wire bytes of frames_.front() already written
  std::size_t pending_ = 0;    // queued + being written bytes
  // Set while every queued frame is held back for the next one (the writer leaves them).
  std::optional<Clock::time_point> heldUntil_;
  bool writing_ = false;  // the consumer or a sender has frames on the wire
  bool directWriting_ = false;
  bool closed_ = false;
  // The texts of frames that carry a secret, by address (moving a frame keeps it), until they are
  // wiped: once written, or where they are dropped.
  std::vector<const char*> secrets_;
};

}  // namespace velnor::host
