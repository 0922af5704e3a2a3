#pragma once
// A session channel running a shell or a command: its output as a stream of tagged chunks,
// its input as an ordered queue that never writes more than the channel's window.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "platform/result.h"

namespace velnor::ssh {

enum class StreamTag { standardOutput, standardError };

struct Chunk {
  StreamTag tag;
  std::string bytes;  // never empty
};

// Thread safety: any thread. read() is meant for one consumer thread at a time.
class Channel {
 public:
  // Blocks until the next output chunk, or the end: nullopt when the output ended normally (the
  // channel closed; for a command: exit status 0), an Error otherwise (ErrorCode::commandFailed
  // with exitStatus() set, ErrorCode::closed, or the connection's error such as "Socket error:
  // disconnected"). After the end every call returns the same end again.
  platform::Result<std::optional<Chunk>> read();
  // Reads until the end, calling `onChunk` on this thread for each chunk; returns the end.
  platform::Result<void> drain(const std::function<void(Chunk&&)>& onChunk);
  // Takes a chunk; `mayWait` is false on the owner loop, where it must never wait: it returns
  // false when what it feeds is full, and the following chunks then come through drainHere()'s
  // own thread until that has caught up.
  using ChunkSink = std::function<bool(Chunk&& chunk, bool mayWait)>;
  // Like drain(), but while this thread waits with nothing queued, the owner loop hands each
  // chunk to `onChunk` itself, on its own thread: that saves waking this thread for every chunk
  // (a keystroke's echo). Chunks still reach `onChunk` one at a time and in order, and never
  // after this has returned. One caller at a time, and not together with read().
  platform::Result<void> drainHere(const ChunkSink& onChunk);

  // Queues input; never blocks. Written in order, never more than the window at a time.
  // Error: the channel or connection has ended (the bytes are dropped).
  platform::Result<void> write(std::string bytes);
  // Queues a window-change request in order with the writes (pixel sizes are sent as 0).
  platform::Result<void> changeSize(int cols, int rows, int pixelWidth, int pixelHeight);
  // The command's exit status once the output has ended; nullopt if the server sent none
  // (killed by a signal) or the channel did not end normally.
  std::optional<int> exitStatus() const;
  // Closes the channel; read() then ends with ErrorCode::closed unless it had ended already.
  void close();

  // --- owner-loop side (channel driver); not for callers of this layer ---
  struct Resize {
    int cols;
    int rows;
  };
  using Input = std::variant<std::string, Resize>;
  struct Hooks {
    std::function<void()> wake;   // wakes the owner loop (input queued, output consumed)
    std::function<void()> close;  // posts a close of the channel to the owner loop
    std::function<void()> input;  // input was queued; none: wake
  };
  // Output bytes queued for the reader above which the driver stops reading from libssh (the
  // channel window then closes and the server waits).
  static constexpr std::size_t kOutputLimit = 1 << 20;
  explicit Channel(Hooks hooks) : hooks_(std::move(hooks)) {}
  // Bytes of output queued and not yet read; the driver stops reading libssh above a limit.
  std::size_t queuedOutputBytes() const;
  void pushOutput(Chunk chunk);
  void finish(std::optional<platform::Error> error, std::optional<int> exitStatus);
  // Takes all queued input (driver side).
  std::deque<Input> takeInput();
  // The same, appended to `into`: with nothing queued it allocates nothing (the loop asks on
  // every turn).
  void takeInput(std::deque<Input>& into);
  bool ended() const;

 private:
  void inputQueued();
  // With the lock held and output queued: takes the first chunk and releases the lock.
  Chunk takeFirst(std::unique_lock<std::mutex>& lock);

  Hooks hooks_;
  mutable std::mutex mutex_;  // guards every field below
  std::condition_variable readable_;
  const ChunkSink* sink_ = nullptr;  // drainHere()'s, while it runs
  bool parked_ = false;              // drainHere() waits with nothing queued: the loop may hand on
  bool handing_ = false;             // the loop is in sink_ (drainHere() does not return meanwhile)
  std::deque<Chunk> output_;
  std::size_t outputBytes_ = 0;
  std::deque<Input> input_;
  bool ended_ = false;
  std::optional<platform::Error> endError_;
  std::optional<int> exitStatus_;
};

}  // namespace velnor::ssh
