#include "platform/ssh/channel.h"

#include "platform/ssh/error.h"

namespace velnor::ssh {

platform::Result<std::optional<Chunk>> Channel::read() {
  std::unique_lock lock(mutex_);
  readable_.wait(lock, [&] { return !output_.empty() || ended_; });
  if (!output_.empty()) {
    Chunk chunk = std::move(output_.front());
    output_.pop_front();
    const bool wasFull = outputBytes_ >= kOutputLimit;
    outputBytes_ -= chunk.bytes.size();
    lock.unlock();
    // The driver stopped reading while the queue was full; let it go on.
    if (wasFull && hooks_.wake) hooks_.wake();
    return std::optional<Chunk>(std::move(chunk));
  }
  if (endError_) return *endError_;
  return std::optional<Chunk>();
}

platform::Result<void> Channel::drain(const std::function<void(Chunk&&)>& onChunk) {
  for (;;) {
    auto next = read();
    if (!next) return next.error();
    if (!next->has_value()) return {};
    onChunk(std::move(**next));
  }
}

platform::Result<void> Channel::write(std::string bytes) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return makeError(ErrorCode::closed, "The channel is closed");
    input_.emplace_back(std::move(bytes));
  }
  if (hooks_.wake) hooks_.wake();
  return {};
}

platform::Result<void> Channel::changeSize(int cols, int rows, int /*pixelWidth*/, int /*pixelHeight*/) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return makeError(ErrorCode::closed, "The channel is closed");
    input_.emplace_back(Resize{cols, rows});
  }
  if (hooks_.wake) hooks_.wake();
  return {};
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
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    outputBytes_ += chunk.bytes.size();
    output_.push_back(std::move(chunk));
  }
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
  std::lock_guard lock(mutex_);
  return std::exchange(input_, {});
}

bool Channel::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace velnor::ssh
