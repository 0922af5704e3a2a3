#include "host/memory_trim.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>

#include "platform/thread_start.h"

namespace velnor::host {

namespace {
constexpr int kArenas = 4;
}  // namespace

void tuneAllocator() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, kArenas);
  // Frames of tens of kilobytes are made on one thread and freed on another many thousand times
  // a second; with the default trimming each such cycle gave pages back and faulted them in
  // again. Large buffers (a 64 MiB frame) are still mapped on their own and returned at once.
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

void trimMemory() { malloc_trim(0); }

MemoryTrimmer::MemoryTrimmer(std::chrono::milliseconds interval, std::size_t slack)
    : interval_(interval), slack_(slack) {
  thread_ = platform::startThread("velnor-trim", [this] { run(); });
}

MemoryTrimmer::~MemoryTrimmer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void MemoryTrimmer::run() {
  // Free bytes stay counted after their pages went back: a trim is due once `slack` more lie
  // free than at the lowest point since the last one (whose pages were faulted in again).
  std::size_t lowest = 0;
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
    lock.unlock();
    const std::size_t free = mallinfo2().fordblks;
    lowest = std::min(lowest, free);
    if (free > lowest + slack_) {
      trimMemory();
      lowest = mallinfo2().fordblks;
    }
    lock.lock();
  }
}

}  // namespace velnor::host
