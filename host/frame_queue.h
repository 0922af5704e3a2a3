#pragma once
// Outgoing frames of one scene, bounded by bytes: the back-pressure between plugins and a slow page.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/frame_sink.h"

namespace velnor::host {

// Marks the current thread as one that must never wait in FrameQueue::send (a transport's IO
// thread): frames sent from it are queued over the limit instead. Scoped; nests.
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
// One consumer (the transport's writer) takes frames and reports them written.
class FrameQueue final : public bridge::FrameSink {
 public:
  static constexpr std::size_t kDefaultLimit = 16u * 1024u * 1024u;

  explicit FrameQueue(std::size_t limitBytes = kDefaultLimit);

  // Called on the sending thread when a frame arrives while the consumer is idle, i.e. after
  // take() came back empty; it must not block. Never called once close() has returned.
  void setWake(std::function<void()> wake);

  void send(std::string frame) override;

  // Consumer, non-blocking: the next frame, or none (the consumer is then idle until woken).
  std::optional<std::string> take();
  // Consumer, blocking: moves every queued frame into `batch`; false once closed.
  bool waitTake(std::vector<std::string>& batch);
  // Consumer: `bytes` of taken frames have left the process.
  void written(std::size_t bytes);

  // Waits until every frame sent so far is written, or the queue is closed.
  void waitDrained();
  // Drops queued frames and refuses new ones; releases every waiter. Idempotent.
  void close();

  bool isClosed() const;
  std::size_t pendingBytes() const;
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;

  std::mutex wakeMutex_;  // guards wake_; taken alone, never with mutex_
  std::function<void()> wake_;

  mutable std::mutex mutex_;        // guards frames_, pending_, idle_, closed_
  std::condition_variable space_;   // senders waiting for room, waitDrained
  std::condition_variable filled_;  // waitTake
  std::deque<std::string> frames_;
  std::size_t pending_ = 0;  // queued + taken-but-unwritten bytes
  bool idle_ = true;
  bool closed_ = false;
};

}  // namespace velnor::host
