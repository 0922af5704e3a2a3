#pragma once
// Drives a TcpPlugin directly: calls with a recording responder, events into the same timeline.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/plugin_call.h"
#include "platform/dispatch.h"
#include "plugins/tcp/tcp_plugin.h"

namespace velnor::testing {

// One thing the page would have seen: an event, or the answer to a call.
struct Entry {
  bool isEvent = false;
  std::string name;  // event name, or the call's tag
  bridge::Object data;
  bool resolved = false;
  std::string message;  // reject text

  std::string text() const;
};

// Thread safety: any thread.
class Timeline {
 public:
  using Match = std::function<bool(const Entry&)>;
  void add(Entry entry);
  // The index of the first entry from `from` on that matches, once there is one.
  std::optional<std::size_t> waitFor(const Match& match, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                     std::size_t from = 0);
  // Waits until `done` holds for the whole timeline.
  bool waitUntil(const std::function<bool(const std::vector<Entry>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  Entry at(std::size_t index) const;
  std::vector<Entry> snapshot() const;
  std::string dump() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

// Matchers.
Timeline::Match answerOf(std::string tag);
Timeline::Match eventOf(std::string event, std::string sessionId);
Timeline::Match statusOf(std::string sessionId, std::string state, std::optional<std::string> code = std::nullopt);

// Owns a pool, the plugin and the timeline. Thread safety: one test thread.
class TcpHarness {
 public:
  TcpHarness();
  ~TcpHarness();  // unloads the plugin and waits for the pool

  // Invokes `method` as the bridge would; the answer goes to the timeline under `tag`.
  void call(const std::string& method, bridge::Object options, const std::string& tag);
  // Calls and waits for the answer.
  Entry callAndWait(const std::string& method, bridge::Object options);

  Timeline& timeline() { return timeline_; }
  plugins::TcpPlugin& plugin() { return *plugin_; }

 private:
  Timeline timeline_;  // outlives the pool's last handler
  platform::Dispatcher dispatcher_{4};
  std::shared_ptr<plugins::TcpPlugin> plugin_;
  int nextTag_ = 0;
};

}  // namespace velnor::testing
