#include "host/frame_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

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
  std::vector<std::string> batch;
  std::size_t skip = 0;
  ASSERT_TRUE(queue.waitTake(batch, skip));
  ASSERT_EQ(batch, (std::vector<std::string>{std::string(60, 'a')}));
  EXPECT_FALSE(sent.load()) << "taken is not yet written: still counted";
  firstWritten = true;
  queue.written(batch[0].size(), batch);
  sender.join();
  EXPECT_TRUE(sent.load());
  batch.clear();
  ASSERT_TRUE(queue.waitTake(batch, skip));
  EXPECT_EQ(batch, (std::vector<std::string>{std::string(60, 'b')}));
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
  std::vector<std::string> batch;
  std::size_t skip = 0;
  EXPECT_FALSE(queue.waitTake(batch, skip));
  EXPECT_TRUE(batch.empty());
  queue.waitDrained();  // returns at once once closed
}

// The writer waits in waitTake(): a frame sent meanwhile wakes it, and it takes everything
// queued by then in one batch, in order.
TEST(FrameQueueTest, AWaitingConsumerWakesForFramesAndTakesThemTogether) {
  FrameQueue queue;
  std::vector<std::string> batch;
  std::thread consumer([&] {
    std::size_t skip = 0;
    EXPECT_TRUE(queue.waitTake(batch, skip));
  });
  queue.send("1");
  consumer.join();
  EXPECT_EQ(batch, (std::vector<std::string>{"1"}));
  queue.written(1, batch);
  queue.send("2");
  queue.send("3");
  batch.clear();
  std::size_t skip = 0;
  ASSERT_TRUE(queue.waitTake(batch, skip));
  EXPECT_EQ(batch, (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(queue.pendingBytes(), 2u);
}

}  // namespace
}  // namespace velnor::host
