#include "host/frame_queue.h"

namespace velnor::host {

namespace {
thread_local bool tNonBlocking = false;
}

NonBlockingThreadScope::NonBlockingThreadScope() : previous_(tNonBlocking) { tNonBlocking = true; }
NonBlockingThreadScope::~NonBlockingThreadScope() { tNonBlocking = previous_; }
bool NonBlockingThreadScope::active() { return tNonBlocking; }

FrameQueue::FrameQueue(std::size_t limitBytes) : limit_(limitBytes) {}

void FrameQueue::setWake(std::function<void()> wake) {
  std::lock_guard lock(wakeMutex_);
  wake_ = std::move(wake);
}

void FrameQueue::send(std::string frame) {
  bool wake = false;
  {
    std::unique_lock lock(mutex_);
    if (!tNonBlocking) {
      space_.wait(lock, [&] { return closed_ || pending_ == 0 || pending_ + frame.size() <= limit_; });
    }
    if (closed_) return;
    pending_ += frame.size();
    frames_.push_back(std::move(frame));
    if (idle_) {
      idle_ = false;
      wake = true;
    }
  }
  filled_.notify_one();
  if (wake) {
    std::lock_guard lock(wakeMutex_);
    if (wake_) wake_();
  }
}

std::optional<std::string> FrameQueue::take() {
  std::lock_guard lock(mutex_);
  if (frames_.empty()) {
    idle_ = true;
    return std::nullopt;
  }
  std::string frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

bool FrameQueue::waitTake(std::vector<std::string>& batch) {
  std::unique_lock lock(mutex_);
  filled_.wait(lock, [&] { return closed_ || !frames_.empty(); });
  if (closed_) return false;
  while (!frames_.empty()) {
    batch.push_back(std::move(frames_.front()));
    frames_.pop_front();
  }
  return true;
}

void FrameQueue::written(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    pending_ = bytes > pending_ ? 0 : pending_ - bytes;
  }
  space_.notify_all();
}

void FrameQueue::waitDrained() {
  std::unique_lock lock(mutex_);
  space_.wait(lock, [&] { return closed_ || pending_ == 0; });
}

void FrameQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    frames_.clear();
    pending_ = 0;
  }
  space_.notify_all();
  filled_.notify_all();
  // No wake runs after this: it may hold an executor that goes away with the transport.
  std::function<void()> dropped;
  {
    std::lock_guard lock(wakeMutex_);
    dropped = std::move(wake_);
    wake_ = nullptr;
  }
}

bool FrameQueue::isClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t FrameQueue::pendingBytes() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

}  // namespace velnor::host
