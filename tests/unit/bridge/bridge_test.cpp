/*
 * Drives a Bridge in-process: JSON text goes in through receive(), and the frames it sends back
 * land in a RecordingSink, where the tests wait for them by count. The hello sent at start is
 * frame 0, so answers are found by position from index 1 on. EchoPlugin supplies one method for
 * each way a call can end, plus a gate that keeps a call busy until open(). BridgeProtocol shares
 * a started bridge among the protocol tests, while HeldBridge blocks the first call so that the
 * limit on incoming bytes can be reached.
 */
#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "recording_sink.h"
#include "tests/unit/thread_state.h"

namespace velnor::bridge {
namespace {

using testing::RecordingSink;

// Answers echo with its options, keeps `hold` calls unanswered until dropped, emits on `emit`.
class EchoPlugin : public Plugin {
 public:
  // The hello lists methods in the order they are added here, and a test compares that list as
  // text. A new method therefore changes the expected hello too.
  explicit EchoPlugin(PluginContext c) : Plugin(std::move(c)) {
    addMethod("echo", [](const Call& call) { call->resolve(call->getObject()); });
    addMethod("fail", [](const Call& call) { call->reject("it failed"); });
    // Returns without answering or keeping the call. Once the last reference goes, the call
    // rejects itself with the "dropped without an answer" text.
    addMethod("drop", [](const Call&) {});
    addMethod("throw", [](const Call&) { throw std::runtime_error("boom"); });
    // Blocks the thread that runs the call until open(), so calls received later stay queued
    // behind it. The predicate makes a wait that begins after open() return at once.
    addMethod("wait", [this](const Call& call) {
      std::unique_lock lock(gateMutex);
      gateChanged.wait(lock, [this] { return gateOpen; });
      call->resolve();
    });
    // The event goes out before the answer, so one call yields two frames in a fixed order: tick,
    // then resolve.
    addMethod("emit", [this](const Call& call) {
      notifyListeners("tick", Object{{"n", 1}});
      call->resolve();
    });
  }
  // Matches the name given to Registry::add. Calls and events use jsName() instead, which is why
  // the frames below say "Echo".
  std::string identifier() const override { return "TcpPlugin"; }
  std::string jsName() const override { return "Echo"; }
  void load() override { loaded = true; }
  void open() {
    {
      // The flag changes under the mutex so that a waiter that has just found it false cannot miss
      // the notification. Nothing sets it back, so the gate stays open.
      std::lock_guard lock(gateMutex);
      gateOpen = true;
    }
    gateChanged.notify_all();
  }
  // Atomic because the test thread reads it, while load() may run on another thread.
  std::atomic<bool> loaded{false};
  std::mutex gateMutex;  // guards gateOpen
  std::condition_variable gateChanged;
  bool gateOpen = false;
};

class BridgeProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.add("TcpPlugin", [](PluginContext c) { return std::make_shared<EchoPlugin>(std::move(c)); });
    env_.container = std::make_shared<platform::Container>("/nonexistent");
    bridge_ = std::make_unique<Bridge>(registry_, env_, sink_);
    bridge_->start();
    // Waits for the hello, so that roundTrip() does not take it for the answer to its first frame.
    sink_->waitFor(1);
  }

  // Sends `frame` and returns the next frame the bridge sends.
  Object roundTrip(const std::string& frame) {
    // A count of 0 is met at once, so this is a snapshot of the frames so far. The next frame to
    // arrive is taken as the answer, so nothing else may still be on its way: after the hello
    // alone, before is 1 and the answer is frames[1].
    const std::size_t before = sink_->waitFor(0, std::chrono::milliseconds(0)).size();
    bridge_->receive(frame);
    auto frames = sink_->waitFor(before + 1);
    EXPECT_GT(frames.size(), before) << frame;
    // After a timeout the empty object makes the caller's comparison fail, where indexing would
    // read past the end.
    return frames.size() > before ? frames[before] : Object{};
  }

  Registry registry_;
  Bridge::Environment env_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  // Declared last and so destroyed first, while the registry, the environment and the sink still
  // exist.
  std::unique_ptr<Bridge> bridge_;
};

TEST_F(BridgeProtocol, HelloListsBuiltPluginsWithTheirMethodsInOrder) {
  const auto hello = sink_->waitFor(1)[0];
  // Compared as text, so the order of the keys counts as well as that of the methods.
  EXPECT_EQ(
      json::serialize(hello),
      R"({"type":"hello","plugins":[{"identifier":"TcpPlugin","jsName":"Echo","methods":["echo","fail","drop","throw","wait","emit"]}]})");
  // Loaded before any call is handled.
  roundTrip(R"({"type":"call","id":1,"plugin":"Echo","method":"echo"})");
  auto plugin = std::dynamic_pointer_cast<EchoPlugin>(bridge_->plugins().at(0));
  EXPECT_TRUE(plugin->loaded);
}

// The plugin emits from load(), the earliest point a started plugin can do so here. The page must
// still get the hello first, since that is what tells it the plugin's name.
TEST(BridgeStart, HelloComesBeforeWhatAPluginEmitsAsItLoads) {
  class LoudPlugin : public Plugin {
   public:
    using Plugin::Plugin;
    std::string identifier() const override { return "TcpPlugin"; }
    std::string jsName() const override { return "Loud"; }
    void load() override { notifyListeners("ready", Object{}); }
  };
  Registry registry;
  registry.add("TcpPlugin", [](PluginContext c) { return std::make_shared<LoudPlugin>(std::move(c)); });
  Bridge::Environment env;
  env.container = std::make_shared<platform::Container>("/nonexistent");
  auto sink = std::make_shared<RecordingSink>();
  Bridge bridge(registry, env, sink);
  bridge.start();
  const auto frames = sink->waitFor(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].at("type"), "hello");
  EXPECT_EQ(json::serialize(frames[1]), R"({"type":"event","plugin":"Loud","event":"ready","data":{}})");
}

// An id comes back with its own JSON type, 7 as a number and "s" as a string. A call without
// options sees an empty object. The last two cases end without the plugin answering, yet the page
// still gets exactly one reject for each.
TEST_F(BridgeProtocol, AnswersCalls) {
  EXPECT_EQ(json::serialize(roundTrip(R"({"type":"call","id":7,"plugin":"Echo","method":"echo","options":{"a":1}})")),
            R"({"type":"resolve","id":7,"data":{"a":1}})");
  EXPECT_EQ(json::serialize(roundTrip(R"({"type":"call","id":8,"plugin":"Echo","method":"echo"})")),
            R"({"type":"resolve","id":8,"data":{}})");
  EXPECT_EQ(json::serialize(roundTrip(R"({"type":"call","id":"s","plugin":"Echo","method":"fail"})")),
            R"({"type":"reject","id":"s","message":"it failed"})");
  EXPECT_EQ(json::serialize(roundTrip(R"({"type":"call","id":9,"plugin":"Echo","method":"drop"})")),
            R"({"type":"reject","id":9,"message":"internal error: the call was dropped without an answer"})");
  EXPECT_EQ(json::serialize(roundTrip(R"({"type":"call","id":10,"plugin":"Echo","method":"throw"})")),
            R"({"type":"reject","id":10,"message":"internal error: boom"})");
}

TEST_F(BridgeProtocol, EventsCarryThePluginsJsName) {
  bridge_->receive(R"({"type":"call","id":1,"plugin":"Echo","method":"emit"})");
  // One call gives two frames here, so roundTrip() does not fit: the three are the hello, the tick
  // and the resolve.
  auto frames = sink_->waitFor(3);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(json::serialize(frames[1]), R"({"type":"event","plugin":"Echo","event":"tick","data":{"n":1}})");
  EXPECT_EQ(json::serialize(frames[2]), R"({"type":"resolve","id":1,"data":{}})");
}

TEST_F(BridgeProtocol, RejectsBadFramesAndStaysUp) {
  // A reject carries the id only if the frame parsed as an object that has one. An id of 1e400
  // fails in the parser, so that reject has none, and neither has the one for id 9, whose option
  // is out of range.
  const struct {
    const char* name;
    const char* frame;
    const char* expected;
  } cases[] = {
      {"not json", "{nope", R"({"type":"reject","message":"frame is not JSON: syntax error"})"},
      {"not an object", "[1,2]", R"({"type":"reject","message":"frame is not a JSON object"})"},
      {"no type", R"({"id":3})", R"({"type":"reject","id":3,"message":"frame has no type"})"},
      {"unknown type", R"({"type":"x","id":4})", R"({"type":"reject","id":4,"message":"unknown frame type: x"})"},
      {"no id", R"({"type":"call","plugin":"Echo","method":"echo"})",
       R"({"type":"reject","message":"call has no id"})"},
      {"unknown plugin", R"({"type":"call","id":5,"plugin":"Nope","method":"echo"})",
       R"({"type":"reject","id":5,"message":"unknown plugin: Nope"})"},
      {"unknown method", R"({"type":"call","id":6,"plugin":"Echo","method":"nope"})",
       R"({"type":"reject","id":6,"message":"unknown method: Echo.nope"})"},
      {"options not object", R"({"type":"call","id":7,"plugin":"Echo","method":"echo","options":[1]})",
       R"({"type":"reject","id":7,"message":"options must be an object"})"},
      {"options null", R"({"type":"call","id":8,"plugin":"Echo","method":"echo","options":null})",
       R"({"type":"reject","id":8,"message":"options must be an object"})"},
      // JSON has no infinity: a number beyond a double's range is not JSON, and nothing echoes it.
      {"infinite id", R"({"type":"call","id":1e400,"plugin":"Echo","method":"echo"})",
       R"({"type":"reject","message":"frame is not JSON: number out of range"})"},
      {"infinite option", R"({"type":"call","id":9,"plugin":"Echo","method":"echo","options":{"x":[-1e999]}})",
       R"({"type":"reject","message":"frame is not JSON: number out of range"})"},
      {"infinite activity field", R"({"type":"activity","userInfo":{"n":1e999}})",
       R"({"type":"reject","message":"frame is not JSON: number out of range"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::serialize(roundTrip(c.frame)), c.expected) << c.name;
  // A good call after all the bad frames shows that none of them stopped the bridge or left a
  // stray answer behind.
  EXPECT_EQ(json::serialize(roundTrip(R"({"type":"call","id":99,"plugin":"Echo","method":"echo"})")),
            R"({"type":"resolve","id":99,"data":{}})");
}

// Frames are counted through the whole test: hello 0, the oversized reject 1, the activity 2,
// openUrl 3. An activity comes back nested under "activity" without its type, while the fields
// given to sceneEvent() sit at the top level.
TEST_F(BridgeProtocol, OversizedFramesAndSceneEvents) {
  bridge_->receiveOversized();
  auto frames = sink_->waitFor(2);
  EXPECT_EQ(json::serialize(frames.at(1)), R"({"type":"reject","message":"frame too large: the limit is 64 MiB"})");
  EXPECT_EQ(json::serialize(roundTrip(R"({"type":"activity","activityType":"view","userInfo":{"a":1}})")),
            R"({"type":"scene","event":"continueActivity","activity":{"activityType":"view","userInfo":{"a":1}}})");
  bridge_->sceneEvent("openUrl", Object{{"url", "velnor://x"}});
  EXPECT_EQ(json::serialize(sink_->waitFor(4).at(3)), R"({"type":"scene","event":"openUrl","url":"velnor://x"})");
}

TEST_F(BridgeProtocol, CloseIsIdempotentAndDropsLaterFrames) {
  bridge_->close();
  bridge_->close();
  const auto before = sink_->waitFor(0, std::chrono::milliseconds(0)).size();
  bridge_->receive(R"({"type":"call","id":1,"plugin":"Echo","method":"echo"})");
  // Asks for one frame more than there are, so a passing run waits the full 100 ms and then finds
  // the count unchanged.
  EXPECT_EQ(sink_->waitFor(before + 1, std::chrono::milliseconds(100)).size(), before);
}

// A page that sends faster than the plugins answer is held back at the limit, and loses nothing.
// A started bridge with a small incoming limit, its call thread held by a first call.
struct HeldBridge {
  // Returns with call 0 sent to the gate. A test must call plugin->open() before it waits for
  // answers or for close() to finish, because both wait for that call.
  explicit HeldBridge(std::size_t limit) {
    registry.add("TcpPlugin", [](PluginContext c) { return std::make_shared<EchoPlugin>(std::move(c)); });
    Bridge::Environment env;
    env.container = std::make_shared<platform::Container>("/nonexistent");
    env.incomingLimit = limit;
    bridge = std::make_unique<Bridge>(registry, env, sink);
    bridge->start();
    sink->waitFor(1);
    plugin = std::dynamic_pointer_cast<EchoPlugin>(bridge->plugins().at(0));
    bridge->receive(R"({"type":"call","id":0,"plugin":"Echo","method":"wait"})");
  }
  Registry registry;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::unique_ptr<Bridge> bridge;
  std::shared_ptr<EchoPlugin> plugin;
};

TEST(BridgeIncomingLimit, SenderWaitsWhileTheCallThreadIsBusy) {
  HeldBridge held(std::size_t{64} * 1024);
  auto& bridge = *held.bridge;

  // Each frame after the held call is about 10 KiB.
  const std::string padding(std::size_t{10} * 1024, 'p');
  std::atomic<int> sent{0};
  std::atomic<pid_t> pageThread{0};
  std::thread page([&] {
    pageThread = static_cast<pid_t>(::gettid());
    for (int i = 1; i <= 20; ++i) {
      // A frame is 10240 bytes of padding and about 73 of envelope. Six make some 61,900 bytes,
      // under the limit of 65,536, and a seventh would pass it.
      bridge.receive(R"({"type":"call","id":)" + std::to_string(i) +
                     R"(,"plugin":"Echo","method":"echo","options":{"p":")" + padding + R"("}})");
      // Counted after receive() returns, so a sender stuck inside it is not included.
      ++sent;
    }
  });
  // 64 KiB hold six of them; past the limit the sender waits for as long as the call thread is
  // busy: asleep with the count standing still, not merely not yet further.
  int standing = -1;
  // True when the count has not moved since the previous check. The first check is false, as
  // standing starts at -1.
  const auto standsStill = [&] {
    const int now = sent.load();
    const bool still = now == standing;
    standing = now;
    return still;
  };
  // EXPECT rather than ASSERT: returning early would destroy a joinable thread, which ends the
  // process, and would leave the gate shut.
  EXPECT_TRUE(velnor::testing::waitAsleep(pageThread, standsStill))
      << "the sender never waited; it sent " << sent.load();
  EXPECT_GE(sent.load(), 6);
  EXPECT_LE(sent.load(), 7);
  // Has to come before the join, since the sender cannot finish until the call thread takes frames
  // again.
  held.plugin->open();
  page.join();
  // The hello and the answers to calls 0 to 20 make 22.
  auto frames = held.sink->waitFor(22);
  ASSERT_EQ(frames.size(), 22u);
  // The answer to call i is frame i + 1, so the held-back frames were neither lost nor reordered.
  for (int i = 0; i <= 20; ++i) EXPECT_EQ(frames[static_cast<std::size_t>(i) + 1].at("id"), i);
}

// Closing lets a waiting sender go.
TEST(BridgeIncomingLimit, CloseReleasesAWaitingSender) {
  // Each 2048-byte frame is larger than the whole limit, so the first can only pass because the
  // queue is empty.
  HeldBridge held(1024);
  auto& bridge = held.bridge;
  const std::string big(2048, ' ');
  std::atomic<bool> returned{false};
  std::thread page([&] {
    bridge->receive(big);  // nothing else is waiting: goes at once
    bridge->receive(big);  // waits
    returned = true;
  });
  // The second frame has no room while the call thread is held: only close() lets it go.
  EXPECT_FALSE(returned.load());
  // close() runs on its own thread because it waits for the held call, which ends only with the
  // open() below. Calling it here would block the test for good.
  std::thread closer([&] { bridge->close(); });
  held.plugin->open();  // the unload waits for the busy call
  closer.join();
  // Would hang if the second receive() never returned.
  page.join();
  EXPECT_TRUE(returned.load());
}

}  // namespace
}  // namespace velnor::bridge
