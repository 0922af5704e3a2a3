#pragma once
// The allocator's settings for the host, and giving freed memory back to the system.
//
// glibc makes up to eight arenas per core as threads contend, and an arena keeps what its
// threads freed: after a load of many sessions (a thread each) the host stayed at ten times its
// baseline with almost nothing in use. One arena suffices (small blocks come from each thread's
// own cache without the arena lock; the load bench moved as much per CPU second with one as with
// four), and only the main arena gives its free top back on a trim: with more, RSS crept up over
// a day's work to each arena's highest use, which a trim never lowered.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace velnor::host {

// At start, before the first thread: the main arena only (unless MALLOC_ARENA_MAX says
// otherwise), and the large-block and trim thresholds fixed.
void tuneAllocator();

// Gives the free pages of every arena back to the system. Any thread.
void trimMemory();

// Thread safety: construction and destruction on one thread. Its own thread looks every
// `interval` and trims once `slack` bytes fewer are in use than at the highest it saw since the
// last trim.
class MemoryTrimmer {
 public:
  explicit MemoryTrimmer(std::chrono::milliseconds interval = std::chrono::seconds(1),
                         std::size_t slack = std::size_t{8} << 20);
  ~MemoryTrimmer();  // stops at once
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

 private:
  void run();

  const std::chrono::milliseconds interval_;
  const std::size_t slack_;
  std::mutex mutex_;  // guards stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velnor::host
