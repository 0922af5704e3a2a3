// A page that stops reading: senders wait, memory stays bounded, nothing is dropped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "bridge/plugin.h"
#include "platform/base64.h"
#include "tests/integration/host/host_harness.h"
#include "tests/unit/thread_state.h"

namespace velnor::host::testing {
namespace {

using namespace std::chrono_literals;

std::atomic<std::int64_t> gEmitted{0};
std::atomic<pid_t> gSender{0};  // the emitting thread's id

// Emits `count` events of `size` payload bytes from a thread of its own.
class FloodPlugin : public bridge::Plugin {
 public:
  explicit FloodPlugin(bridge::PluginContext context) : Plugin(std::move(context)) {
    addMethod("flood", [this](const bridge::Call& call) {
      const auto count = call->getInt("count").value_or(0);
      const auto size = call->getInt("size").value_or(0);
      // Answered first: the test's call() skips every frame before its answer.
      call->resolve();
      worker_ = std::thread([this, count, size] {
        gSender = static_cast<pid_t>(::gettid());
        const std::string data = platform::base64Encode(std::string(static_cast<std::size_t>(size), 'v'));
        for (std::int64_t i = 0; i < count; ++i) {
          notifyListeners("chunk", bridge::Object{{"seq", i}, {"data", data}});
          ++gEmitted;
        }
      });
    });
  }
  ~FloodPlugin() override {
    if (worker_.joinable()) worker_.join();
  }
  std::string identifier() const override { return "FloodPlugin"; }
  std::string jsName() const override { return "Flood"; }

 private:
  std::thread worker_;
};

std::int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0;
  std::int64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::int64_t>(sysconf(_SC_PAGESIZE));
}

// Waits until the sender is blocked: asleep with the counter still, in a run of checks (a sender
// that a loaded machine merely holds up is runnable, not asleep). Returns the counter.
std::int64_t stalled(const std::atomic<std::int64_t>& counter) {
  std::int64_t last = -1;
  const bool asleep = velnor::testing::waitAsleep(
      gSender,
      [&] {
        const auto now = counter.load();
        const bool still = now == last;
        last = now;
        return still;
      },
      60s);
  EXPECT_TRUE(asleep) << "the sender never came to a stop";
  return counter.load();
}

// Waits until `counter` reaches `value`.
bool reaches(const std::atomic<std::int64_t>& counter, std::int64_t value) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (counter.load() != value && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  return counter.load() == value;
}

TEST(BackPressureTest, SlowPageBlocksSendersWithBoundedMemoryAndLosesNothing) {
  InProcessHost host([](bridge::Registry& r) {
    r.add("FloodPlugin", [](bridge::PluginContext c) { return std::make_shared<FloodPlugin>(std::move(c)); });
  });
  auto client = WsClient::open(host);
  client->readJson();
  gEmitted = 0;
  gSender = 0;

  constexpr std::int64_t kCount = 3000;  // ~128 MiB of frames, far beyond the queue's bound
  constexpr std::int64_t kSize = std::int64_t{32} * 1024;
  [[maybe_unused]] const auto before = residentBytes();
  ASSERT_EQ(client->call(1, "Flood", "flood", {{"count", kCount}, {"size", kSize}}).at("type"), "resolve");

  // The client reads nothing now: the sender must come to a stop well before the end.
  const auto stopped = stalled(gEmitted);
  EXPECT_LT(stopped, kCount);
  const std::int64_t payloadBytes = (kSize + 2) / 3 * 4;
  EXPECT_LT(stopped * payloadBytes, 48ll << 20) << "queued far beyond the bound: " << stopped;
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  // Sanitizers add shadow memory of their own to the resident size; the count above still holds.
  EXPECT_LT(residentBytes() - before, 64ll << 20) << "memory grew with the backlog";
#endif

  // The host's IO threads are not the ones waiting: another page is served meanwhile.
  auto other = WsClient::open(host);
  EXPECT_EQ(other->call(2, "AppInfo", "get").at("type"), "resolve");
  EXPECT_EQ(gEmitted.load(), stopped) << "the stalled sender moved on its own";

  // Reading again lets the sender go on; every event arrives, in order.
  std::int64_t next = 0;
  while (next < kCount) {
    auto frame = client->readFrame();
    if (frame.at("type") != "event" || frame.at("plugin") != "Flood") continue;
    const auto& data = frame.at("data").as_object();
    ASSERT_EQ(data.at("seq"), next);
    ASSERT_EQ(data.at("data").as_string().size(), static_cast<std::size_t>(payloadBytes));
    ++next;
  }
  EXPECT_EQ(gEmitted.load(), kCount);
}

TEST(BackPressureTest, PageThatLeavesReleasesBlockedSenders) {
  InProcessHost host([](bridge::Registry& r) {
    r.add("FloodPlugin", [](bridge::PluginContext c) { return std::make_shared<FloodPlugin>(std::move(c)); });
  });
  auto client = WsClient::open(host);
  client->readJson();
  gEmitted = 0;
  gSender = 0;
  ASSERT_EQ(client->call(1, "Flood", "flood", {{"count", 5000}, {"size", 32 * 1024}}).at("type"), "resolve");
  EXPECT_LT(stalled(gEmitted), 5000);
  // The page goes away: the blocked sender is let go (its frames are dropped), the scene
  // closes, and joining the sender's thread in unload does not hang.
  client.reset();
  EXPECT_TRUE(reaches(gEmitted, 5000)) << gEmitted.load();
}

}  // namespace
}  // namespace velnor::host::testing
