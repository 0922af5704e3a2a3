// The host's allocator settings with a trim: what other threads freed goes back to the system,
// not only what the main thread freed. Each case runs in a process of its own (ctest), so the
// settings are made before any thread exists, as in the host.
#include "host/memory_trim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace velnor::host {
namespace {

long rssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Blocks the size of the frames and buffers of the sessions: below the large-block threshold,
// so they come from the arenas rather than mappings of their own. Held until `release`, so that
// the threads' bursts are in memory at once.
void burst(std::size_t bytes, std::latch& allocated, std::latch& release) {
  constexpr std::size_t kBlock = std::size_t{32} * 1024;
  std::vector<void*> blocks;
  for (std::size_t done = 0; done < bytes; done += kBlock) {
    void* p = std::malloc(kBlock);
    std::memset(p, 0x5a, kBlock);
    blocks.push_back(p);
  }
  allocated.count_down();
  release.wait();
  for (void* p : blocks) std::free(p);
}

TEST(MemoryTrim, WhatSessionThreadsFreedGoesBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator takes the place of the one tuned here";
#endif
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) GTEST_SKIP() << "MALLOC_ARENA_MAX overrides the host's setting";
  tuneAllocator();
  const long before = rssKb();
  // As sessions do: several threads at once, each with a burst below the trim threshold.
  constexpr int kThreads = 3;
  constexpr std::size_t kBurst = std::size_t{8} << 20;
  std::latch allocated(kThreads);
  std::latch release(1);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&] { burst(kBurst, allocated, release); });
  allocated.wait();
  const long peak = rssKb();
  release.count_down();
  for (auto& t : threads) t.join();
  trimMemory();
  const long after = rssKb();
  EXPECT_GE(peak - before, 20 * 1024) << "the bursts did not land in memory";
  // A little is the threads' stacks and the allocator's own pages.
  EXPECT_LE(after - before, 2 * 1024) << "before " << before << " KiB, peak " << peak << " KiB, after trim " << after
                                      << " KiB";
}

}  // namespace
}  // namespace velnor::host
