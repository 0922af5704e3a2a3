#include "host/frame_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velnor::host {
namespace {

using namespace std::chrono_literals;

TEST(FrameQueueTest, SenderWaitsAtTheLimitUntilFramesAreWritten) {
  FrameQueue queue(100);
  queue.send(std::string(60, 'a'));
  std::atomic<bool> sent{false};
  std::atomic<bool> firstWritten{false};
  std::thread sender([&] {
    queue.send(std::string(60, 'b'));  // 120 > 100: waits
    // Whenever this thread got here, room came only from the first frame being written.
    EXPECT_TRUE(firstWritten.load());
    sent = true;
  });
  auto first = queue.take();
  ASSERT_TRUE(first);
  EXPECT_FALSE(sent.load()) << "taken is not yet written: still counted";
  firstWritten = true;
  queue.written(first->size());
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(queue.take(), std::string(60, 'b'));
}

TEST(FrameQueueTest, FrameLargerThanTheLimitGoesWhenNothingElseIsPending) {
  FrameQueue queue(10);
  queue.send(std::string(1000, 'x'));  // must not wait forever
  EXPECT_EQ(queue.pendingBytes(), 1000u);
}

TEST(FrameQueueTest, NonBlockingThreadQueuesOverTheLimit) {
  FrameQueue queue(10);
  NonBlockingThreadScope scope;
  queue.send(std::string(10, 'a'));
  queue.send(std::string(10, 'b'));
  EXPECT_EQ(queue.pendingBytes(), 20u);
}

TEST(FrameQueueTest, CloseReleasesWaitersAndDropsLaterFrames) {
  FrameQueue queue(10);
  queue.send(std::string(10, 'a'));
  std::thread sender([&] { queue.send(std::string(10, 'b')); });  // waits, or finds the queue closed
  queue.close();
  sender.join();
  queue.send("late");
  EXPECT_EQ(queue.take(), std::nullopt);
  std::vector<std::string> batch;
  EXPECT_FALSE(queue.waitTake(batch));
  queue.waitDrained();  // returns at once once closed
}

TEST(FrameQueueTest, WakesTheConsumerOnlyWhenItWentIdle) {
  FrameQueue queue;
  int wakes = 0;
  queue.setWake([&] { ++wakes; });
  queue.send("1");
  queue.send("2");
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(queue.take(), "1");
  EXPECT_EQ(queue.take(), "2");
  EXPECT_EQ(queue.take(), std::nullopt);  // idle now
  queue.send("3");
  EXPECT_EQ(wakes, 2);
}

}  // namespace
}  // namespace velnor::host
