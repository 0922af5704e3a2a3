#include <gtest/gtest.h>

#include <future>

#include "platform/dispatch.h"
#include "plugins/ssh/ssh_plugin.h"
#include "tests/unit/plugins/ssh/test_support.h"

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
  void push(const platform::NetworkPath& path) {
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
    knownHostsFile();
    bridge::PluginContext context;
    context.emit = [log = log_](std::string_view, std::string_view event, bridge::Object payload) {
      log->add(event, std::move(payload));
    };
    context.dispatcher = &dispatcher_;
    SshPlugin::Hooks hooks;
    hooks.makeMonitor = [state = script_] { return std::make_unique<ScriptedMonitor>(state); };
    hooks.connector = connector_;
    plugin_ = std::make_shared<SshPlugin>(std::move(context), std::move(hooks));
    plugin_->load();
    ASSERT_TRUE(script_->handler);
  }
  void TearDown() override {
    plugin_->unload();
    if (session_ && session_->task()) session_->task()->wait();
  }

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
  // A ready session whose client answers liveness checks.
  std::shared_ptr<FakeClient> readySession() {
    invoke(*plugin_, "connect", R"({"sessionId":"S","host":"t"})");
    bridge::PluginCall call("x", parseObject(R"({"sessionId":"S"})"), [](const bridge::CallAnswer&) {});
    session_ = plugin_->lookup(call);
    EXPECT_TRUE(log_->waitFor("status", 2, "S"));
    return connector_->client("t");
  }
  // Waits for the probe to end the session.
  bool probedToTheEnd() { return log_->waitFor("status", 3, "S"); }

  platform::Dispatcher dispatcher_{2};
  std::shared_ptr<EventLog> log_ = std::make_shared<EventLog>();
  std::shared_ptr<ScriptState> script_ = std::make_shared<ScriptState>();
  std::shared_ptr<FakeConnector> connector_ = std::make_shared<FakeConnector>();
  std::shared_ptr<SshSession> session_;
  std::shared_ptr<SshPlugin> plugin_;
};

TEST_F(PathHandlerTest, StartsOnTheNetworkQueue) {
  EXPECT_EQ(script_->queue->label(), "za.zivuru.zed.network");
  feed({up(InterfaceType::wifi, "en0")});
  EXPECT_TRUE(script_->onQueue);
  plugin_->unload();
  EXPECT_TRUE(script_->cancelled);
}

// Updates that are no change never probe: a probe then would have counted a check while the
// client still answered, before the change that ends the session.
TEST_F(PathHandlerTest, SwitchingInterfacesProbesEverySession) {
  auto client = readySession();
  ASSERT_TRUE(client);
  using Pairs = std::vector<std::pair<bool, bool>>;
  EXPECT_EQ(feed({up(InterfaceType::wifi, "en0")}), (Pairs{{true, false}}));  // the first update
  client->answers = false;                                                    // the old path died with the switch
  EXPECT_EQ(feed({up(InterfaceType::cellular, "pdp_ip0")}), (Pairs{{true, true}}));
  ASSERT_TRUE(probedToTheEnd());
  EXPECT_EQ(text(log_->of("status", "S").back(), "code"), "connection-closed");
  EXPECT_EQ(client->checks.load(), 1);
}

TEST_F(PathHandlerTest, AnUnsatisfiedUpdateInBetweenMeansNoChange) {
  auto client = readySession();
  ASSERT_TRUE(client);
  using Pairs = std::vector<std::pair<bool, bool>>;
  EXPECT_EQ(feed({up(InterfaceType::wifi, "en0"), down(), up(InterfaceType::cellular, "pdp_ip0")}),
            (Pairs{{true, false}, {false, false}, {true, false}}));
  client->answers = false;
  EXPECT_EQ(feed({up(InterfaceType::wifi, "en0")}), (Pairs{{true, true}}));
  ASSERT_TRUE(probedToTheEnd());
  EXPECT_EQ(client->checks.load(), 1);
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
