// Frames handled on the reader that received them while the call thread is idle: still one at a
// time, in order, each call answered once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "bridge/bridge.h"
#include "recording_sink.h"
#include "tests/unit/thread_state.h"

namespace velnor::bridge {
namespace {

using testing::RecordingSink;

// `thread` records where it ran; `wait` holds until opened; `count` checks that no two methods
// ever overlap.
class ProbePlugin : public Plugin {
 public:
  explicit ProbePlugin(PluginContext c) : Plugin(std::move(c)) {
    addMethod("thread", [this](const Call& call) {
      enter();
      {
        std::lock_guard lock(mutex_);
        lastThread_ = std::this_thread::get_id();
      }
      leave();
      call->resolve();
    });
    addMethod("wait", [this](const Call& call) {
      enter();
      {
        std::unique_lock lock(mutex_);
        waiting_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
      }
      leave();
      call->resolve();
    });
  }
  std::string identifier() const override { return "ProbePlugin"; }
  std::string jsName() const override { return "Probe"; }

  std::thread::id lastThread() {
    std::lock_guard lock(mutex_);
    return lastThread_;
  }
  void waitUntilWaiting() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return waiting_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  std::atomic<bool> overlapped{false};

 private:
  void enter() {
    if (inside_.exchange(true)) overlapped = true;
  }
  void leave() { inside_ = false; }

  std::atomic<bool> inside_{false};
  std::mutex mutex_;  // guards lastThread_, waiting_, open_
  std::condition_variable changed_;
  std::thread::id lastThread_;
  bool waiting_ = false;
  bool open_ = false;
};

class BridgeInline : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.add("ProbePlugin", [](PluginContext c) { return std::make_shared<ProbePlugin>(std::move(c)); });
    env_.container = std::make_shared<platform::Container>("/nonexistent");
    bridge_ = std::make_unique<Bridge>(registry_, env_, sink_);
    bridge_->start();
    sink_->waitFor(1);
    plugin_ = std::dynamic_pointer_cast<ProbePlugin>(bridge_->plugins().at(0));
  }
  static std::string call(int id, const char* method) {
    return R"({"type":"call","id":)" + std::to_string(id) + R"(,"plugin":"Probe","method":")" + method + "\"}";
  }

  Registry registry_;
  Bridge::Environment env_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::unique_ptr<Bridge> bridge_;
  std::shared_ptr<ProbePlugin> plugin_;
};

TEST_F(BridgeInline, IdleBridgeAnswersOnTheReceivingThread) {
  // The call thread may still be leaving the start's work: a later frame finds it idle.
  bool here = false;
  for (int id = 1; id <= 100 && !here; ++id) {
    bridge_->receiveHere(call(id, "thread"));
    sink_->waitFor(static_cast<std::size_t>(id) + 1);
    here = plugin_->lastThread() == std::this_thread::get_id();
    // Handled on this thread means answered before receiveHere returned.
    if (here) {
      EXPECT_EQ(sink_->waitFor(0, std::chrono::milliseconds(0)).size(), static_cast<std::size_t>(id) + 1);
    }
  }
  EXPECT_TRUE(here);
}

// While the call thread is busy the reader does not wait for it: the frame queues behind, and
// runs there in order.
TEST_F(BridgeInline, BusyBridgeQueuesInOrderAndTheReaderGoesOn) {
  bridge_->receive(call(1, "wait"));
  plugin_->waitUntilWaiting();
  for (int id = 2; id <= 20; ++id) bridge_->receiveHere(call(id, "thread"));
  EXPECT_EQ(sink_->waitFor(0, std::chrono::milliseconds(0)).size(), 1u) << "ran beside the busy call";
  plugin_->open();
  auto frames = sink_->waitFor(21);
  ASSERT_EQ(frames.size(), 21u);
  for (int id = 1; id <= 20; ++id) EXPECT_EQ(frames[static_cast<std::size_t>(id)].at("id"), id);
  EXPECT_NE(plugin_->lastThread(), std::this_thread::get_id());
  EXPECT_FALSE(plugin_->overlapped.load());
}

// Posted work and frames from two readers interleave, but never overlap and keep each one's order.
TEST_F(BridgeInline, ReadersAndPostedWorkNeverOverlap) {
  constexpr int kEach = 300;
  std::atomic<int> posted{0};
  auto reader = [&](int base) {
    for (int i = 0; i < kEach; ++i) bridge_->receiveHere(call(base + i, "thread"));
  };
  std::thread a(reader, 1000);
  std::thread b(reader, 5000);
  std::thread poster([&] {
    for (int i = 0; i < kEach; ++i) bridge_->post([&] { ++posted; });
  });
  a.join();
  b.join();
  poster.join();
  auto frames = sink_->waitFor(1 + 2 * kEach);
  ASSERT_EQ(frames.size(), 1u + 2 * kEach);
  std::set<std::int64_t> ids;
  std::int64_t lastA = 0;
  std::int64_t lastB = 0;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i].at("type"), "resolve");
    const auto id = frames[i].at("id").as_int64();
    EXPECT_TRUE(ids.insert(id).second) << "answered twice: " << id;
    auto& last = id < 5000 ? lastA : lastB;
    EXPECT_GT(id, last) << "out of order";
    last = id;
  }
  EXPECT_FALSE(plugin_->overlapped.load());
  bridge_->close();
  EXPECT_EQ(posted.load(), kEach);
}

// Closing while a reader is handling a frame waits for it before the plugins unload.
TEST_F(BridgeInline, CloseWaitsForAFrameOnTheReader) {
  std::thread reader([&] { bridge_->receiveHere(call(1, "wait")); });
  plugin_->waitUntilWaiting();
  std::atomic<bool> closed{false};
  std::atomic<pid_t> closerId{0};
  std::thread closer([&] {
    closerId = ::gettid();
    bridge_->close();
    closed = true;
  });
  EXPECT_TRUE(velnor::testing::waitAsleep(closerId)) << "close() never waited";
  EXPECT_FALSE(closed.load());
  plugin_->open();
  reader.join();
  closer.join();
  EXPECT_EQ(sink_->waitFor(2).at(1).at("id"), 1);
  bridge_->receiveHere(call(2, "thread"));  // dropped after close
  EXPECT_EQ(sink_->waitFor(0, std::chrono::milliseconds(0)).size(), 2u);
}

}  // namespace
}  // namespace velnor::bridge
