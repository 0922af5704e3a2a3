/*
 * Drives the TCP plugin through its public method table, the way a page call would reach it. The
 * fixture builds the plugin with a sink that records event names, and invoke() finds a method by
 * name, runs it and hands back the answer. The tests check the table itself, the rejection of bad
 * connect arguments, and that write and disconnect resolve when no socket exists. Such calls must
 * also leave the event list empty.
 */
#include "plugins/tcp/tcp_plugin.h"

#include <gtest/gtest.h>

#include <mutex>

namespace velnor::plugins {
namespace {

using bridge::Object;

// The plugin with a recording event sink; only calls that create no socket are made here.
struct Fixture {
  Fixture() {
    bridge::PluginContext context;
    context.emit = [this](std::string_view, std::string_view event, const Object&) {
      std::lock_guard lock(mutex);
      events.emplace_back(event);
    };
    context.dispatcher = &dispatcher;
    plugin = std::make_shared<TcpPlugin>(std::move(context));
  }

  // Usable only for calls that answer before they return, because the callback writes to locals of
  // this function. A name that is not in the table runs nothing and fails the check on answered.
  bridge::CallAnswer invoke(const std::string& method, Object options) {
    bridge::CallAnswer answer;
    bool answered = false;
    auto call = std::make_shared<bridge::PluginCall>(method, std::move(options), [&](bridge::CallAnswer a) {
      answer = std::move(a);
      answered = true;
    });
    for (const auto& m : plugin->pluginMethods()) {
      if (m.name == method) m.invoke(call);
    }
    EXPECT_TRUE(answered) << method << " was not answered at once";
    return answer;
  }

  std::mutex mutex;
  std::vector<std::string> events;
  platform::Dispatcher dispatcher{2};
  // Declared last so that the fixture lets go of the plugin first, while the dispatcher, the event
  // list and the mutex its context refers to still exist.
  std::shared_ptr<TcpPlugin> plugin;
};

TEST(TcpPlugin, NamesAndMethodTable) {
  Fixture f;
  EXPECT_EQ(f.plugin->identifier(), "TcpPlugin");
  EXPECT_EQ(f.plugin->jsName(), "Tcp");
  std::vector<std::string> names;
  for (const auto& m : f.plugin->pluginMethods()) {
    names.push_back(m.name);
    EXPECT_EQ(m.returnType, "promise");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"connect", "write", "disconnect"}));
}

TEST(TcpPlugin, ConnectRejectsBadArgumentsAtOnce) {
  Fixture f;
  struct Case {
    Object options;
    const char* message;
  } cases[] = {
      {{{"sessionId", ""}, {"host", ""}}, "sessionId missing"},
      {{{"sessionId", "a"}, {"host", " "}, {"port", 22}}, "invalid target"},
      {{{"sessionId", "a"}, {"host", "h"}, {"port", 0}}, "invalid target"},
  };
  for (const auto& c : cases) {
    auto answer = f.invoke("connect", c.options);
    EXPECT_FALSE(answer.resolved) << c.message;
    EXPECT_EQ(answer.message, c.message);
  }
  std::lock_guard lock(f.mutex);
  EXPECT_TRUE(f.events.empty());
}

// Undecodable data is no error either when the id has no socket: the answer is an empty object.
TEST(TcpPlugin, WriteAndDisconnectWithoutASocketJustResolve) {
  Fixture f;
  struct Case {
    const char* method;
    Object options;
  } cases[] = {
      {"write", {}},
      {"write", {{"sessionId", "none"}, {"data", "not base64 at all ==="}}},
      {"write", {{"sessionId", "none"}, {"data", "A"}}},
      {"disconnect", {}},
      {"disconnect", {{"sessionId", "none"}}},
  };
  for (const auto& c : cases) {
    auto answer = f.invoke(c.method, c.options);
    EXPECT_TRUE(answer.resolved) << c.method << " " << bridge::json::serialize(c.options);
    EXPECT_EQ(answer.data, Object{});
  }
  std::lock_guard lock(f.mutex);
  EXPECT_TRUE(f.events.empty());
}

}  // namespace
}  // namespace velnor::plugins
