// A channel's output handed on by the pushing (loop) thread while its reader waits.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/ssh/channel.h"
#include "platform/ssh/error.h"

namespace velnor::ssh {
namespace {

using namespace std::chrono_literals;

// What drainHere() handed on, by whom; answers "full" for the chunks the test names.
class Recorder {
 public:
  struct Seen {
    std::string bytes;
    bool mayWait;
    bool onPusher;
  };
  explicit Recorder(std::thread::id pusher) : pusher_(pusher) {}

  Channel::ChunkSink sink() {
    return [this](Chunk&& chunk, bool mayWait) {
      std::lock_guard lock(mutex_);
      seen_.push_back({chunk.bytes, mayWait, std::this_thread::get_id() == pusher_});
      changed_.notify_all();
      return chunk.bytes != full_;
    };
  }
  void answerFullFor(std::string bytes) {
    std::lock_guard lock(mutex_);
    full_ = std::move(bytes);
  }
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return seen_.size() >= count; });
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  const std::thread::id pusher_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  std::string full_;
};

// Pushes numbered chunks one at a time, each once the last was handed on, until one is handed on
// by this thread itself (the reader is then parked); the number of chunks pushed.
int pushUntilHandedHere(Channel& channel, Recorder& recorder, int from) {
  for (int i = from; i < from + 10000; ++i) {
    channel.pushOutput(Chunk{StreamTag::standardOutput, std::to_string(i)});
    if (!recorder.waitFor(static_cast<std::size_t>(i) + 1)) return i + 1;
    if (recorder.seen().back().onPusher) return i + 1;
  }
  return from + 10000;
}

TEST(ChannelOutputTest, TheLoopHandsChunksOnInOrderWhileTheReaderWaits) {
  Channel channel({});
  Recorder recorder(std::this_thread::get_id());
  const auto sink = recorder.sink();
  std::optional<platform::Result<void>> end;
  std::thread reader([&] { end = channel.drainHere(sink); });

  const int pushed = pushUntilHandedHere(channel, recorder, 0);
  ASSERT_TRUE(recorder.seen().back().onPusher) << "never handed on by the loop";
  // Parked for good now: every further chunk goes the short way.
  for (int i = pushed; i < pushed + 5; ++i) channel.pushOutput(Chunk{StreamTag::standardOutput, std::to_string(i)});
  channel.finish(makeError(ErrorCode::closed, "Channel closed"), std::nullopt);
  reader.join();

  const auto seen = recorder.seen();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(pushed + 5));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].bytes, std::to_string(i));
    // Only the reader's own thread may wait.
    EXPECT_EQ(seen[i].mayWait, !seen[i].onPusher) << i;
    if (i >= static_cast<std::size_t>(pushed)) {
      EXPECT_TRUE(seen[i].onPusher) << i;
    }
  }
  ASSERT_TRUE(end.has_value());
  ASSERT_FALSE(end->ok());
  EXPECT_TRUE(hasCode(end->error(), ErrorCode::closed));
}

TEST(ChannelOutputTest, AFullSinkSendsTheNextChunkThroughTheReader) {
  Channel channel({});
  Recorder recorder(std::this_thread::get_id());
  const auto sink = recorder.sink();
  std::thread reader([&] { (void)channel.drainHere(sink); });

  int pushed = pushUntilHandedHere(channel, recorder, 0);
  ASSERT_TRUE(recorder.seen().back().onPusher);
  recorder.answerFullFor(std::to_string(pushed));
  channel.pushOutput(Chunk{StreamTag::standardOutput, std::to_string(pushed)});  // handed on, answers full
  channel.pushOutput(Chunk{StreamTag::standardOutput, std::to_string(pushed + 1)});
  ASSERT_TRUE(recorder.waitFor(static_cast<std::size_t>(pushed) + 2));
  auto seen = recorder.seen();
  EXPECT_TRUE(seen[static_cast<std::size_t>(pushed)].onPusher);
  EXPECT_FALSE(seen[static_cast<std::size_t>(pushed + 1)].onPusher) << "the reader, which may wait, sends it";
  // Once the reader has caught up, the loop hands on again.
  pushed = pushUntilHandedHere(channel, recorder, pushed + 2);
  EXPECT_TRUE(recorder.seen().back().onPusher);

  channel.finish(std::nullopt, std::nullopt);
  reader.join();
  seen = recorder.seen();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(pushed));
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].bytes, std::to_string(i));
}

TEST(ChannelOutputTest, QueuedOutputAndTheEndReachTheReaderFirst) {
  Channel channel({});
  Recorder recorder(std::this_thread::get_id());
  // Before the reader runs: queued for it, and the end after them.
  channel.pushOutput(Chunk{StreamTag::standardOutput, "0"});
  channel.pushOutput(Chunk{StreamTag::standardError, "1"});
  channel.finish(std::nullopt, 0);
  channel.pushOutput(Chunk{StreamTag::standardOutput, "late"});  // after the end: dropped
  auto end = channel.drainHere(recorder.sink());
  EXPECT_TRUE(end.ok());
  const auto seen = recorder.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].bytes, "0");
  EXPECT_EQ(seen[1].bytes, "1");
  EXPECT_TRUE(seen[0].mayWait && seen[1].mayWait);
  EXPECT_EQ(channel.exitStatus(), 0);
}

}  // namespace
}  // namespace velnor::ssh
