// Senders that write their own frame when nothing is queued: order, the writer's share, limits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "host/frame_queue.h"
#include "tests/unit/thread_state.h"

namespace velnor::host {
namespace {

using namespace std::chrono_literals;

// A descriptor stand-in: what was written, by which thread; `room` bytes it takes before it is full.
class Wire {
 public:
  explicit Wire(std::size_t room = SIZE_MAX) : room_(room) {}

  FrameQueue::DirectWrite direct() {
    return [this](std::span<const std::string> frames) {
      std::unique_lock lock(mutex_);
      ++calls_;
      threads_.push_back(std::this_thread::get_id());
      writes_.emplace_back(frames.begin(), frames.end());
      entered_.notify_all();
      gate_.wait(lock, [&] { return open_; });
      FrameQueue::Written written;
      for (const auto& frame : frames) {
        const std::size_t n = std::min(room_, frame.size());
        room_ -= n;
        bytes_.append(frame, 0, n);
        if (n < frame.size()) {
          written.skip = n;
          break;
        }
        ++written.frames;
      }
      return written;
    };
  }
  // The consumer's write: every byte, after skipping what a sender wrote.
  void consume(const std::vector<std::string>& batch, std::size_t skip) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < batch.size(); ++i) bytes_.append(batch[i], i == 0 ? skip : 0);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    gate_.notify_all();
  }
  void waitEntered(int calls) {
    std::unique_lock lock(mutex_);
    entered_.wait(lock, [&] { return calls_ >= calls; });
  }
  std::string bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  // The frames of each direct write, in order.
  std::vector<std::vector<std::string>> writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  std::mutex mutex_;  // guards everything below
  std::condition_variable gate_;
  std::condition_variable entered_;
  std::size_t room_;
  bool open_ = true;
  int calls_ = 0;
  std::string bytes_;
  std::vector<std::thread::id> threads_;
  std::vector<std::vector<std::string>> writes_;
};

TEST(FrameQueueDirectTest, IdleQueueIsWrittenOnTheSendersThread) {
  FrameQueue queue;
  Wire wire;
  queue.setDirectWrite(wire.direct());
  queue.send("one");
  queue.send("two");
  EXPECT_EQ(wire.bytes(), "onetwo");
  EXPECT_EQ(queue.pendingBytes(), 0u);
  EXPECT_EQ(wire.threads(), (std::vector{std::this_thread::get_id(), std::this_thread::get_id()}));
}

TEST(FrameQueueDirectTest, FullDescriptorLeavesTheRestToTheWriterFirst) {
  FrameQueue queue;
  Wire wire(4);
  queue.setDirectWrite(wire.direct());
  queue.send("abcdef");  // 4 bytes go, 2 wait
  queue.send("gh");      // the writer holds a partial frame: queued behind it
  EXPECT_EQ(queue.pendingBytes(), 8u);
  std::vector<std::string> batch;
  std::size_t skip = 0;
  ASSERT_TRUE(queue.waitTake(batch, skip));
  EXPECT_EQ(batch, (std::vector<std::string>{"abcdef", "gh"}));
  EXPECT_EQ(skip, 4u);
  wire.consume(batch, skip);
  queue.written(8, batch);
  EXPECT_EQ(wire.bytes(), "abcdefgh");
  EXPECT_EQ(queue.pendingBytes(), 0u);
}

// Frames sent while a direct write is on the wire are never written beside it or before it.
TEST(FrameQueueDirectTest, FramesDuringADirectWriteFollowItInOrder) {
  FrameQueue queue;
  Wire wire;
  queue.setDirectWrite(wire.direct());
  wire.hold();
  std::thread first([&] { queue.send("1"); });
  wire.waitEntered(1);
  std::thread second([&] {
    queue.send("2");
    queue.send("3");
  });
  // The consumer may not take them while the first is being written.
  std::atomic<bool> took{false};
  std::atomic<pid_t> consumerId{0};
  std::thread consumer([&] {
    consumerId = ::gettid();
    std::vector<std::string> batch;
    std::size_t skip = 0;
    if (queue.waitTake(batch, skip)) {
      took = true;
      wire.consume(batch, skip);
      queue.written(batch.size(), batch);
    }
  });
  second.join();
  EXPECT_TRUE(velnor::testing::waitAsleep(consumerId)) << "the consumer never waited";
  EXPECT_FALSE(took.load());
  wire.release();
  first.join();
  // The direct writer took the frames queued behind it along.
  EXPECT_EQ(wire.bytes(), "123");
  EXPECT_EQ(queue.pendingBytes(), 0u);
  EXPECT_FALSE(took.load());
  queue.close();
  consumer.join();
}

// A sender with more frames right behind leaves them to the writer, which writes them together.
TEST(FrameQueueDirectTest, SenderWithMoreToFollowQueues) {
  FrameQueue queue;
  Wire wire;
  queue.setDirectWrite(wire.direct());
  bridge::FrameSink::setMoreFollow(true);
  queue.send("a");
  bridge::FrameSink::setMoreFollow(false);
  EXPECT_EQ(wire.calls(), 0);
  std::vector<std::string> batch;
  std::size_t skip = 1;
  ASSERT_TRUE(queue.waitTake(batch, skip));
  EXPECT_EQ(skip, 0u);
  EXPECT_EQ(batch, (std::vector<std::string>{"a"}));
}

TEST(FrameQueueDirectTest, NonBlockingThreadsOnlyQueue) {
  FrameQueue queue;
  Wire wire;
  queue.setDirectWrite(wire.direct());
  {
    NonBlockingThreadScope scope;
    queue.send("io");
  }
  EXPECT_EQ(wire.calls(), 0);
  queue.send("next");  // queued behind the first: the writer's
  EXPECT_EQ(wire.calls(), 0);
  std::vector<std::string> batch;
  std::size_t skip = 1;
  ASSERT_TRUE(queue.waitTake(batch, skip));
  EXPECT_EQ(skip, 0u);
  EXPECT_EQ(batch, (std::vector<std::string>{"io", "next"}));
}

// A thread that must never wait still writes directly when the queue is idle; beyond the limit it
// queues at once and is told the queue is full, so that it stops sending.
TEST(FrameQueueDirectTest, NeverWaitSendersWriteDirectlyAndLearnOfAFullQueue) {
  FrameQueue queue(100);
  Wire wire(0);  // takes nothing: what a sender starts stays pending
  queue.setDirectWrite(wire.direct());
  {
    bridge::FrameSink::NeverWaitScope scope;
    queue.send(std::string(60, 'a'));
    EXPECT_EQ(wire.calls(), 1);
    EXPECT_FALSE(scope.full());
    queue.send(std::string(60, 'b'));
    EXPECT_TRUE(scope.full());
    EXPECT_EQ(wire.calls(), 1);
  }
  EXPECT_EQ(queue.pendingBytes(), 120u);
  {
    bridge::FrameSink::NeverWaitScope scope;
    EXPECT_FALSE(scope.full()) << "each scope starts afresh";
  }
  std::vector<std::string> batch;
  std::size_t skip = 0;
  ASSERT_TRUE(queue.waitTake(batch, skip));
  EXPECT_EQ(batch, (std::vector<std::string>{std::string(60, 'a'), std::string(60, 'b')}));
}

// A descriptor that takes nothing still holds senders at the limit: the queue stays bounded.
TEST(FrameQueueDirectTest, SendersStillWaitAtTheLimit) {
  FrameQueue queue(100);
  Wire wire(0);
  queue.setDirectWrite(wire.direct());
  queue.send(std::string(60, 'a'));
  std::atomic<bool> sent{false};
  std::atomic<pid_t> senderId{0};
  std::thread sender([&] {
    senderId = ::gettid();
    queue.send(std::string(60, 'b'));
    sent = true;
  });
  EXPECT_TRUE(velnor::testing::waitAsleep(senderId)) << "the sender never waited";
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(queue.pendingBytes(), 60u);
  std::vector<std::string> batch;
  std::size_t skip = 0;
  ASSERT_TRUE(queue.waitTake(batch, skip));
  queue.written(60, batch);
  sender.join();
  EXPECT_TRUE(sent.load());
}

// close() returns only once a direct write under way is done: the transport may then go.
TEST(FrameQueueDirectTest, CloseWaitsForADirectWriteAndStopsThem) {
  FrameQueue queue;
  Wire wire;
  queue.setDirectWrite(wire.direct());
  wire.hold();
  std::thread sender([&] { queue.send("x"); });
  wire.waitEntered(1);
  std::atomic<bool> closed{false};
  std::atomic<pid_t> closerId{0};
  std::thread closer([&] {
    closerId = ::gettid();
    queue.close();
    closed = true;
  });
  EXPECT_TRUE(velnor::testing::waitAsleep(closerId)) << "close() never waited";
  EXPECT_FALSE(closed.load());
  wire.release();
  closer.join();
  sender.join();
  queue.send("late");
  EXPECT_EQ(wire.calls(), 1);
}

// A keystroke's answer held on the holder thread leaves with the next frame (its echo, sent on
// another thread) in one write; the writer never takes it meanwhile.
TEST(FrameQueueHoldTest, HeldFrameLeavesWithTheNextFrameInOneWrite) {
  FrameQueue queue;
  Wire wire;
  queue.setDirectWrite(wire.direct());
  std::atomic<bool> took{false};
  std::atomic<pid_t> consumerId{0};
  std::thread consumer([&] {
    consumerId = ::gettid();
    std::vector<std::string> batch;
    std::size_t skip = 0;
    took = queue.waitTake(batch, skip);
  });
  {
    const FrameQueue::HolderScope holder(queue);
    const bridge::FrameSink::HoldScope hold(1h);
    queue.send("answer");
  }
  EXPECT_EQ(wire.calls(), 0);
  EXPECT_TRUE(queue.heldWait().has_value());
  EXPECT_TRUE(velnor::testing::waitAsleep(consumerId)) << "the consumer never waited";
  std::thread echo([&] { queue.send("echo"); });
  echo.join();
  EXPECT_EQ(wire.writes(), (std::vector<std::vector<std::string>>{{"answer", "echo"}}));
  EXPECT_FALSE(queue.heldWait().has_value());
  EXPECT_EQ(queue.pendingBytes(), 0u);
  EXPECT_FALSE(took.load());
  queue.close();
  consumer.join();
}

// Every way a held frame leaves without a next frame: its time on the holder, the end of the
// scene, a frame that must go through the writer; holding is for the holder thread only.
TEST(FrameQueueHoldTest, HeldFrameLeavesWithoutANextFrame) {
  enum class Way { deadline, drained, queuedBehind, notTheHolder };
  for (const Way way : {Way::deadline, Way::drained, Way::queuedBehind, Way::notTheHolder}) {
    SCOPED_TRACE(static_cast<int>(way));
    FrameQueue queue;
    Wire wire;
    queue.setDirectWrite(wire.direct());
    {
      std::optional<FrameQueue::HolderScope> holder;
      if (way != Way::notTheHolder) holder.emplace(queue);
      const bridge::FrameSink::HoldScope hold(way == Way::deadline ? 1ms : 1h);
      queue.send("answer");
    }
    std::vector<std::string> batch;
    std::size_t skip = 0;
    switch (way) {
      case Way::deadline: {
        const FrameQueue::HolderScope holder(queue);
        for (auto wait = queue.heldWait(); wait && (wait->tv_sec != 0 || wait->tv_nsec != 0); wait = queue.heldWait()) {
          std::this_thread::sleep_for(std::chrono::nanoseconds(wait->tv_nsec));
        }
        queue.releaseHeld();
        EXPECT_EQ(wire.writes(), (std::vector<std::vector<std::string>>{{"answer"}}));
        break;
      }
      case Way::drained: {
        std::vector<std::string> taken;
        std::thread writer([&] {
          if (!queue.waitTake(batch, skip)) return;
          taken = batch;
          queue.written(batch.size() * 6, batch);
        });
        queue.waitDrained();
        writer.join();
        EXPECT_EQ(taken, (std::vector<std::string>{"answer"}));
        break;
      }
      case Way::queuedBehind: {
        {
          NonBlockingThreadScope io;
          queue.send("event");
        }
        ASSERT_TRUE(queue.waitTake(batch, skip));
        EXPECT_EQ(batch, (std::vector<std::string>{"answer", "event"}));
        break;
      }
      case Way::notTheHolder:
        EXPECT_EQ(wire.writes(), (std::vector<std::vector<std::string>>{{"answer"}}));
        break;
    }
    EXPECT_FALSE(queue.heldWait().has_value());
  }
}

// A descriptor that takes a held frame and part of the next leaves the rest to the writer.
TEST(FrameQueueHoldTest, PartlyWrittenFramesGoToTheWriterWithTheirSkip) {
  FrameQueue queue;
  Wire wire(8);
  queue.setDirectWrite(wire.direct());
  {
    const FrameQueue::HolderScope holder(queue);
    const bridge::FrameSink::HoldScope hold(1h);
    queue.send("answer");
  }
  queue.send("echo");  // 2 of its 4 bytes go
  std::vector<std::string> batch;
  std::size_t skip = 0;
  ASSERT_TRUE(queue.waitTake(batch, skip));
  EXPECT_EQ(batch, (std::vector<std::string>{"echo"}));
  EXPECT_EQ(skip, 2u);
  EXPECT_EQ(queue.pendingBytes(), 4u);
}

}  // namespace
}  // namespace velnor::host
