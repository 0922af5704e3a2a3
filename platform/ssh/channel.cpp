#include "platform/ssh/channel.h"

#include "platform/ssh/error.h"

namespace velnor::ssh {

platform::Result<std::optional<Chunk>> Channel::read() {
  std::unique_lock lock(mutex_);
  readable_.wait(lock, [&] { return !output_.empty() || ended_; });
  if (!output_.empty()) return std::optional<Chunk>(takeFirst(lock));
  if (endError_) return *endError_;
  return std::optional<Chunk>();
}

Chunk Channel::takeFirst(std::unique_lock<std::mutex>& lock) {
  Chunk chunk = std::move(output_.front());
  output_.pop_front();
  const bool wasFull = outputBytes_ >= kOutputLimit;
  outputBytes_ -= chunk.bytes.size();
  lock.unlock();
  // The driver stopped reading while the queue was full; let it go on.
  if (wasFull && hooks_.wake) hooks_.wake();
  return chunk;
}

platform::Result<void> Channel::drain(const std::function<void(Chunk&&)>& onChunk) {
  for (;;) {
    auto next = read();
    if (!next) return next.error();
    if (!next->has_value()) return {};
    onChunk(std::move(**next));
  }
}

platform::Result<void> Channel::drainHere(const ChunkSink& onChunk) {
  std::unique_lock lock(mutex_);
  sink_ = &onChunk;
  for (;;) {
    parked_ = output_.empty() && !ended_;
    readable_.wait(lock, [&] { return (!output_.empty() || ended_) && !handing_; });
    parked_ = false;
    if (output_.empty()) break;  // ended
    Chunk chunk = takeFirst(lock);
    try {
      (void)onChunk(std::move(chunk), true);
    } catch (...) {
      // Not parked, so the loop is not handing on: it cannot be using the sink now.
      lock.lock();
      sink_ = nullptr;
      throw;
    }
    lock.lock();
  }
  sink_ = nullptr;
  if (endError_) return *endError_;
  return {};
}

platform::Result<void> Channel::write(std::string bytes) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return makeError(ErrorCode::closed, "The channel is closed");
    input_.emplace_back(std::move(bytes));
  }
  inputQueued();
  return {};
}

platform::Result<void> Channel::changeSize(int cols, int rows, int /*pixelWidth*/, int /*pixelHeight*/) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return makeError(ErrorCode::closed, "The channel is closed");
    input_.emplace_back(Resize{cols, rows});
  }
  inputQueued();
  return {};
}

void Channel::inputQueued() {
  if (hooks_.input) {
    hooks_.input();
  } else if (hooks_.wake) {
    hooks_.wake();
  }
}

std::optional<int> Channel::exitStatus() const {
  std::lock_guard lock(mutex_);
  return exitStatus_;
}

void Channel::close() {
  if (!ended() && hooks_.close) hooks_.close();
}

std::size_t Channel::queuedOutputBytes() const {
  std::lock_guard lock(mutex_);
  return outputBytes_;
}

void Channel::pushOutput(Chunk chunk) {
  std::unique_lock lock(mutex_);
  if (ended_) return;
  if (sink_ != nullptr && parked_) {
    // Nothing is queued and the reader waits: hand the chunk on here. The reader stays parked
    // (and cannot return) until this is done, so the order holds.
    const ChunkSink& sink = *sink_;
    handing_ = true;
    lock.unlock();
    bool more = true;
    try {
      more = sink(std::move(chunk), false);
    } catch (...) {
      // The sink's fault loses that chunk only; the reader must not be left waiting.
    }
    lock.lock();
    handing_ = false;
    // A full sink: the next chunks wake the reader, which may wait for room.
    if (!more) parked_ = false;
    // What another thread queued or ended meanwhile waited for this hand-over.
    const bool waiting = ended_ || !output_.empty();
    lock.unlock();
    if (waiting) readable_.notify_all();
    return;
  }
  outputBytes_ += chunk.bytes.size();
  output_.push_back(std::move(chunk));
  lock.unlock();
  readable_.notify_all();
}

void Channel::finish(std::optional<platform::Error> error, std::optional<int> exitStatus) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    endError_ = std::move(error);
    exitStatus_ = exitStatus;
    input_.clear();
  }
  readable_.notify_all();
}

std::deque<Channel::Input> Channel::takeInput() {
  std::deque<Input> all;
  takeInput(all);
  return all;
}

void Channel::takeInput(std::deque<Input>& into) {
  std::lock_guard lock(mutex_);
  if (input_.empty()) return;
  if (into.empty()) {
    into.swap(input_);
    return;
  }
  for (auto& input : input_) into.push_back(std::move(input));
  input_.clear();
}

bool Channel::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace velnor::ssh
