/*
 * Runs work through a serial queue on top of a pool with several threads, and checks that order,
 * exclusion and delays hold although more than one thread could take the work. The blocks use the
 * test's local variables by reference, so each test waits on a promise set by its last block
 * before it looks at results or returns.
 */
#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace velnor::platform {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsInOrderOneAtATime) {
  Dispatcher pool(4);
  SerialQueue queue(pool, "za.zivuru.zed.test");
  EXPECT_EQ(queue.label(), "za.zivuru.zed.test");
  // Deliberately without a lock: the queue's promise to run one block at a time is what protects
  // it.
  std::vector<int> seen;
  std::atomic<int> running{0};
  std::atomic<bool> overlap{false};
  std::promise<void> done;
  for (int i = 0; i < 1000; ++i) {
    queue.async([&, i] {
      // fetch_add gives the value before the addition, so anything but 0 means another block was
      // still running.
      if (running.fetch_add(1) != 0) overlap = true;
      seen.push_back(i);
      EXPECT_TRUE(queue.isCurrent());
      running.fetch_sub(1);
      if (i == 999) done.set_value();
    });
  }
  done.get_future().wait();
  EXPECT_FALSE(overlap);
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, DelayedWorkRunsAfterItsDelayAndSurvivesThrows) {
  Dispatcher pool(2);
  SerialQueue queue(pool, "delay");
  std::promise<std::chrono::steady_clock::time_point> ran;
  const auto start = std::chrono::steady_clock::now();
  queue.async([] { throw std::runtime_error("work may fail"); });
  queue.asyncAfter(50ms, [&] { ran.set_value(std::chrono::steady_clock::now()); });
  // Only the lower bound is checked, as a busy machine may run the work later. The start was taken
  // before queueing, so it cannot make the delay look too short.
  EXPECT_GE(ran.get_future().get() - start, 50ms);
}

}  // namespace
}  // namespace velnor::platform
