#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/dispatch.h"
#include "plugins/ssh/ssh_plugin.h"
#include "tests/unit/ssh_plugin/test_support.h"

namespace velnor::plugins {
namespace {

using namespace testing;
using platform::InterfaceType;
using platform::NetworkPath;

// A path source the test feeds by hand; updates run on the queue the plugin gave it. Its state
// outlives the monitor, so the test can still push after the plugin is gone.
struct ScriptState {
  std::shared_ptr<platform::SerialQueue> queue;
  platform::PathMonitor::Handler handler;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> onQueue{true};

  // Runs one update on the queue and waits until it has been handled.
  void push(platform::NetworkPath path) {
    std::promise<void> handled;
    queue->async([this, path, &handled] {
      onQueue = onQueue && queue->isCurrent();
      handler(path);
      handled.set_value();
    });
    handled.get_future().wait();
  }
};

class ScriptedMonitor final : public platform::PathMonitor {
 public:
  explicit ScriptedMonitor(std::shared_ptr<ScriptState> state) : state_(std::move(state)) {}
  void start(std::shared_ptr<platform::SerialQueue> queue, Handler handler) override {
    state_->queue = std::move(queue);
    state_->handler = std::move(handler);
  }
  void cancel() override { state_->cancelled = true; }

 private:
  std::shared_ptr<ScriptState> state_;
};

NetworkPath up(InterfaceType type, std::string name) { return NetworkPath{true, {{type, std::move(name)}}}; }
NetworkPath down() { return NetworkPath{false, {}}; }

class PathHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge::PluginContext context;
    context.emit = [log = log_](std::string_view, std::string_view event, bridge::Object payload) {
      log->add(event, std::move(payload));
    };
    context.dispatcher = &dispatcher_;
    SshPlugin::Hooks hooks;
    hooks.makeMonitor = [state = script_] { return std::make_unique<ScriptedMonitor>(state); };
    // Every session reaches its shell with one client the test can kill.
    hooks.life = [shared = shared_](SshSession& session) -> std::optional<Failure> {
      auto client = std::make_shared<FakeClient>();
      auto queue = std::make_shared<InputQueue>();
      session.addClient(client);
      session.beginShell(queue);
      {
        std::lock_guard lock(shared->mutex);
        shared->client = client;
      }
      while (!queue->finished()) std::this_thread::sleep_for(1ms);
      return std::nullopt;
    };
    plugin_ = std::make_shared<SshPlugin>(std::move(context), std::move(hooks));
    plugin_->load();
    ASSERT_TRUE(script_->handler);
  }
  void TearDown() override { plugin_->unload(); }

  // Feeds `paths` and returns the (available, changed) pairs of the network events they sent.
  std::vector<std::pair<bool, bool>> feed(const std::vector<NetworkPath>& paths) {
    const std::size_t before = log_->of("network").size();
    for (const auto& path : paths) script_->push(path);
    EXPECT_TRUE(log_->waitFor("network", before + paths.size()));
    std::vector<std::pair<bool, bool>> out;
    auto events = log_->of("network");
    for (std::size_t i = before; i < events.size(); ++i) {
      EXPECT_EQ(events[i].size(), 2u);
      out.emplace_back(events[i].at("available").as_bool(), events[i].at("changed").as_bool());
    }
    return out;
  }
  // A ready session whose client the monitor's probe should find dead.
  std::shared_ptr<FakeClient> readySessionWithDeadClient() {
    invoke(*plugin_, "connect", R"({"sessionId":"S"})");
    std::shared_ptr<FakeClient> client;
    for (int i = 0; i < 2000 && !client; ++i) {
      std::this_thread::sleep_for(1ms);
      std::lock_guard lock(shared_->mutex);
      client = shared_->client;
    }
    if (client) client->connected = false;
    return client;
  }
  bool probed() { return log_->waitFor("status", 2, "S", 300ms); }

  platform::Dispatcher dispatcher_{2};
  std::shared_ptr<EventLog> log_ = std::make_shared<EventLog>();
  std::shared_ptr<ScriptState> script_ = std::make_shared<ScriptState>();
  // Shared with the sessions' lives, which may outlast the test by a moment.
  struct Shared {
    std::mutex mutex;  // guards client
    std::shared_ptr<FakeClient> client;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::shared_ptr<SshPlugin> plugin_;
};

TEST_F(PathHandlerTest, StartsOnTheNetworkQueue) {
  EXPECT_EQ(script_->queue->label(), "za.zivuru.zed.network");
  feed({up(InterfaceType::wifi, "en0")});
  EXPECT_TRUE(script_->onQueue);
  plugin_->unload();
  EXPECT_TRUE(script_->cancelled);
}

TEST_F(PathHandlerTest, SwitchingInterfacesProbesEverySession) {
  auto client = readySessionWithDeadClient();
  ASSERT_TRUE(client);
  using Pairs = std::vector<std::pair<bool, bool>>;
  EXPECT_EQ(feed({up(InterfaceType::wifi, "en0")}), (Pairs{{true, false}}));  // the first update
  EXPECT_FALSE(probed());
  EXPECT_EQ(feed({up(InterfaceType::cellular, "pdp_ip0")}), (Pairs{{true, true}}));
  EXPECT_TRUE(probed());
  EXPECT_EQ(text(log_->of("status", "S").back(), "code"), "connection-closed");
}

TEST_F(PathHandlerTest, AnUnsatisfiedUpdateInBetweenMeansNoChange) {
  auto client = readySessionWithDeadClient();
  ASSERT_TRUE(client);
  using Pairs = std::vector<std::pair<bool, bool>>;
  EXPECT_EQ(feed({up(InterfaceType::wifi, "en0"), down(), up(InterfaceType::cellular, "pdp_ip0")}),
            (Pairs{{true, false}, {false, false}, {true, false}}));
  EXPECT_FALSE(probed());
  EXPECT_EQ(client->closes.load(), 0);
}

TEST_F(PathHandlerTest, KeyIsTypeAndNameOfTheFirstInterface) {
  using Pairs = std::vector<std::pair<bool, bool>>;
  NetworkPath both{true, {{InterfaceType::wiredEthernet, "eth0"}, {InterfaceType::wifi, "wlan0"}}};
  NetworkPath sameNameOtherType{true, {{InterfaceType::other, "eth0"}}};
  NetworkPath satisfiedWithoutInterfaces{true, {}};
  EXPECT_EQ(feed({both, up(InterfaceType::wiredEthernet, "eth0"), sameNameOtherType, satisfiedWithoutInterfaces,
                  satisfiedWithoutInterfaces, up(InterfaceType::wifi, "wlan0")}),
            (Pairs{{true, false}, {true, false}, {true, true}, {true, true}, {true, false}, {true, false}}));
  // A satisfied path without interfaces leaves no key, so the update after it is no change.
}

TEST_F(PathHandlerTest, UpdatesAfterThePluginIsGoneDoNothing) {
  feed({up(InterfaceType::wifi, "en0")});
  std::weak_ptr<SshPlugin> weak = plugin_;
  plugin_.reset();
  ASSERT_TRUE(weak.expired());  // the handler did not keep it alive
  EXPECT_TRUE(script_->cancelled);
  script_->push(up(InterfaceType::cellular, "pdp_ip0"));
  EXPECT_EQ(log_->of("network").size(), 1u);
  plugin_ = std::make_shared<SshPlugin>(bridge::PluginContext{});  // for TearDown
}

}  // namespace
}  // namespace velnor::plugins
