#include "host/frame_queue.h"

namespace velnor::host {

namespace {
thread_local bool tNonBlocking = false;
}

NonBlockingThreadScope::NonBlockingThreadScope() : previous_(tNonBlocking) { tNonBlocking = true; }
NonBlockingThreadScope::~NonBlockingThreadScope() { tNonBlocking = previous_; }
bool NonBlockingThreadScope::active() { return tNonBlocking; }

FrameQueue::FrameQueue(std::size_t limitBytes) : limit_(limitBytes) {}

void FrameQueue::setDirectWrite(DirectWrite write) {
  std::lock_guard lock(mutex_);
  if (!closed_) direct_ = std::move(write);
}

void FrameQueue::send(std::string frame) {
  {
    std::unique_lock lock(mutex_);
    const auto hasRoom = [&] { return pending_ == 0 || pending_ + frame.size() <= limit_; };
    if (!tNonBlocking && !neverWait()) space_.wait(lock, [&] { return closed_ || hasRoom(); });
    if (closed_) return;
    if (!hasRoom()) reportFull();
    pending_ += frame.size();
    // Nothing ahead of it: writing it here saves waking the writer, the larger part of a small
    // answer's way out.
    if (direct_ && !tNonBlocking && !moreFollow() && !writing_ && frames_.empty()) {
      writeDirectly(lock, std::move(frame));
      return;
    }
    frames_.push_back(std::move(frame));
  }
  filled_.notify_one();
}

void FrameQueue::writeDirectly(std::unique_lock<std::mutex>& lock, std::string frame) {
  writing_ = true;
  directWriting_ = true;
  // Frames queued behind this one while it is written go too (those alone, so a sender is not
  // kept writing for others): waking the writer for them would cost what this write saved.
  std::size_t more = 0;
  for (bool first = true;; first = false) {
    lock.unlock();
    const std::size_t sent = direct_(frame);
    lock.lock();
    if (closed_) break;
    if (sent != kWhole) {
      // The descriptor is full (or failed): the writer finishes it, before anything queued since.
      frames_.push_front(std::move(frame));
      frontSkip_ = sent;
      break;
    }
    pending_ -= frame.size();
    if (first) more = frames_.size();
    if (more == 0 || frames_.empty()) break;
    --more;
    frame = std::move(frames_.front());
    frames_.pop_front();
  }
  writing_ = false;
  directWriting_ = false;
  const bool queued = !frames_.empty();
  lock.unlock();
  space_.notify_all();
  if (queued) filled_.notify_one();
}

bool FrameQueue::waitTake(std::vector<std::string>& batch, std::size_t& skip) {
  std::unique_lock lock(mutex_);
  filled_.wait(lock, [&] { return closed_ || (!frames_.empty() && !writing_); });
  if (closed_) return false;
  skip = frontSkip_;
  frontSkip_ = 0;
  while (!frames_.empty()) {
    batch.push_back(std::move(frames_.front()));
    frames_.pop_front();
  }
  writing_ = true;
  return true;
}

void FrameQueue::written(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    pending_ = bytes > pending_ ? 0 : pending_ - bytes;
    writing_ = false;
  }
  space_.notify_all();
}

void FrameQueue::waitDrained() {
  std::unique_lock lock(mutex_);
  space_.wait(lock, [&] { return closed_ || pending_ == 0; });
}

void FrameQueue::close() {
  DirectWrite dropped;
  {
    std::unique_lock lock(mutex_);
    closed_ = true;
    frames_.clear();
    frontSkip_ = 0;
    pending_ = 0;
    space_.notify_all();
    filled_.notify_all();
    // A direct write holds the transport's descriptor: the transport may go once this returns.
    space_.wait(lock, [&] { return !directWriting_; });
    dropped = std::move(direct_);
    direct_ = nullptr;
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
