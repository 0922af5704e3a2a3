#include "host/memory_trim.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>

#include "platform/thread_start.h"

namespace velnor::host {

namespace {
constexpr int kArenas = 1;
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
  // The bytes in use at their highest since the last trim, as the ticks saw them: once as much
  // as `slack` of that has been freed, the pages go back. A count of the free bytes would not do:
  // they stay counted after their pages went back.
  std::size_t peak = 0;
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
    lock.unlock();
    const std::size_t inUse = mallinfo2().uordblks;
    peak = std::max(peak, inUse);
    if (inUse + slack_ < peak) {
      trimMemory();
      peak = inUse;
    }
    lock.lock();
  }
}

}  // namespace velnor::host
