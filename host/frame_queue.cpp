#include "host/frame_queue.h"

#include <algorithm>

#include "platform/crypto.h"

namespace velnor::host {

namespace {
thread_local bool tNonBlocking = false;
thread_local const FrameQueue* tHolder = nullptr;
}  // namespace

NonBlockingThreadScope::NonBlockingThreadScope() : previous_(tNonBlocking) { tNonBlocking = true; }
NonBlockingThreadScope::~NonBlockingThreadScope() { tNonBlocking = previous_; }
bool NonBlockingThreadScope::active() { return tNonBlocking; }

FrameQueue::HolderScope::HolderScope(const FrameQueue& queue) : previous_(tHolder) { tHolder = &queue; }
FrameQueue::HolderScope::~HolderScope() { tHolder = previous_; }

FrameQueue::Written FrameQueue::countWritten(std::span<const iovec> iov, std::size_t perFrame, std::size_t bytes) {
  Written w;
  for (std::size_t i = 0; i + perFrame <= iov.size(); i += perFrame) {
    std::size_t size = 0;
    for (std::size_t j = 0; j < perFrame; ++j) size += iov[i + j].iov_len;
    if (bytes < size) {
      w.skip = bytes;
      return w;
    }
    bytes -= size;
    ++w.frames;
  }
  return w;
}

FrameQueue::FrameQueue(std::size_t limitBytes) : limit_(limitBytes) {}

template <class Frames>
void FrameQueue::wipeSecrets(Frames& frames) {
  if (secrets_.empty()) return;
  for (auto& frame : frames) {
    const auto found = std::find(secrets_.begin(), secrets_.end(), frame.data());
    if (found == secrets_.end()) continue;
    secrets_.erase(found);
    platform::wipe(frame.data(), frame.size());
  }
}

void FrameQueue::release(std::vector<std::string>& batch) {
  {
    std::lock_guard lock(mutex_);
    wipeSecrets(batch);
  }
  batch.clear();
}

void FrameQueue::setDirectWrite(DirectWrite write) {
  std::lock_guard lock(mutex_);
  if (!closed_) direct_ = std::move(write);
}

bool FrameQueue::canWriteDirectly() const {
  return direct_ && !tNonBlocking && !moreFollow() && !writing_ && (frames_.empty() || heldUntil_);
}

void FrameQueue::send(std::string frame) {
  bool wake = false;
  {
    std::unique_lock lock(mutex_);
    const auto hasRoom = [&] { return pending_ == 0 || pending_ + frame.size() <= limit_; };
    if (!tNonBlocking && !neverWait()) space_.wait(lock, [&] { return closed_ || hasRoom(); });
    if (closed_) {
      if (secret()) platform::wipe(frame.data(), frame.size());
      return;
    }
    if (!hasRoom()) reportFull();
    pending_ += frame.size();
    if (secret()) secrets_.push_back(frame.data());
    const auto hold = holdFor();
    if (hold.count() > 0 && tHolder == this && canWriteDirectly()) {
      // The holder writes it at the deadline if no frame has taken it along by then.
      frames_.push_back(std::move(frame));
      if (!heldUntil_) heldUntil_ = Clock::now() + hold;
      return;
    }
    // Nothing ahead of it but held frames: writing it here saves waking the writer, the larger
    // part of a small answer's way out.
    if (canWriteDirectly()) {
      writeDirectly(lock, std::move(frame));
      return;
    }
    frames_.push_back(std::move(frame));
    // Frames held so far go with it.
    heldUntil_.reset();
    // Whoever is writing takes it next, without a wake-up.
    wake = !writing_;
  }
  if (wake) filled_.notify_one();
}

void FrameQueue::writeDirectly(std::unique_lock<std::mutex>& lock, std::optional<std::string> frame) {
  writing_ = true;
  directWriting_ = true;
  heldUntil_.reset();
  // Held frames, then this one, in one write; then the frames queued behind them while that was
  // written (those alone, so a sender is not kept writing for others): waking the writer for them
  // would cost what this write saved.
  std::vector<std::string> batch;
  for (int round = 0; round < 2 && !closed_; ++round) {
    batch.reserve(frames_.size() + 1);
    while (!frames_.empty()) {
      batch.push_back(std::move(frames_.front()));
      frames_.pop_front();
    }
    if (frame) {
      batch.push_back(std::move(*frame));
      frame.reset();
    }
    if (batch.empty()) break;
    lock.unlock();
    const Written sent = direct_(batch);
    lock.lock();
    if (closed_) break;
    for (std::size_t i = 0; i < sent.frames && i < batch.size(); ++i) pending_ -= batch[i].size();
    if (sent.frames < batch.size()) {
      // The descriptor is full (or failed): the writer finishes them, before anything queued since.
      for (std::size_t i = batch.size(); i-- > sent.frames;) frames_.push_front(std::move(batch[i]));
      frontSkip_ = sent.skip;
      break;
    }
    wipeSecrets(batch);
    batch.clear();
  }
  // What a close left here is dropped.
  wipeSecrets(batch);
  writing_ = false;
  directWriting_ = false;
  const bool queued = !frames_.empty();
  lock.unlock();
  space_.notify_all();
  if (queued) filled_.notify_one();
}

bool FrameQueue::waitTake(std::vector<std::string>& batch, std::size_t& skip) {
  std::unique_lock lock(mutex_);
  filled_.wait(lock, [&] { return closed_ || (!frames_.empty() && !writing_ && !heldUntil_); });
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

void FrameQueue::written(std::size_t bytes, std::vector<std::string>& batch) {
  {
    std::lock_guard lock(mutex_);
    pending_ = bytes > pending_ ? 0 : pending_ - bytes;
    writing_ = false;
    wipeSecrets(batch);
  }
  batch.clear();
  space_.notify_all();
}

std::optional<timespec> FrameQueue::heldWait() const {
  std::unique_lock lock(mutex_);
  if (!heldUntil_) return std::nullopt;
  const auto until = *heldUntil_;
  lock.unlock();
  const auto left = std::max(Clock::duration::zero(), until - Clock::now());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

void FrameQueue::releaseHeld() {
  std::unique_lock lock(mutex_);
  if (!heldUntil_ || closed_) return;
  if (canWriteDirectly()) {
    writeDirectly(lock, std::nullopt);
    return;
  }
  heldUntil_.reset();
  const bool wake = !writing_;
  lock.unlock();
  if (wake) filled_.notify_one();
}

void FrameQueue::waitDrained() {
  std::unique_lock lock(mutex_);
  if (heldUntil_) {
    // Nobody may be left to release them: the writer takes them.
    heldUntil_.reset();
    filled_.notify_one();
  }
  space_.wait(lock, [&] { return closed_ || pending_ == 0; });
}

void FrameQueue::close() {
  DirectWrite dropped;
  {
    std::unique_lock lock(mutex_);
    closed_ = true;
    wipeSecrets(frames_);
    frames_.clear();
    frontSkip_ = 0;
    pending_ = 0;
    heldUntil_.reset();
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
