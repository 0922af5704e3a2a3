#pragma once
// The host (`velnor --stdio`) as the web layer sees it (stdio_bridge.h), with its events in one
// queue that tests take from. Shared by the remote-file tests, the secrets tests and bench/sftp.

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures/stdio_bridge.h"

namespace velnor::testing {

namespace json = boost::json;

// Thread safety: any thread.
class HostPeer {
 public:
  using Clock = std::chrono::steady_clock;
  struct Event {
    std::string name;
    json::object data;
    Clock::time_point at;
  };

  // Starts the host on a new data folder under /tmp (removed at the end), run through
  // `wrapper` when given (a profiler that execs it, so that pid() stays the host's). Throws when
  // it cannot start.
  explicit HostPeer(std::vector<std::string> wrapper = {});
  ~HostPeer();
  HostPeer(const HostPeer&) = delete;
  HostPeer& operator=(const HostPeer&) = delete;

  const std::filesystem::path& dataDir() const { return dataDir_; }
  std::filesystem::path downloads() const { return dataDir_ / "Documents" / "Downloads"; }
  pid_t pid() const { return bridge_->pid(); }

  // Sends a call to the Ssh plugin; returns its id.
  int send(std::string_view method, json::object options) { return sendTo("Ssh", method, std::move(options)); }
  // Sends a call to the plugin of that jsName; returns its id.
  int sendTo(std::string_view plugin, std::string_view method, json::object options) {
    return bridge_->send(plugin, method, std::move(options));
  }
  // The answer frame of call `id` ({"type":"resolve"|"reject", ...}), or none after `limit`.
  std::optional<json::object> answer(int id, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return bridge_->answer(id, limit);
  }
  // send + answer.
  std::optional<json::object> call(std::string_view method, json::object options,
                                   std::chrono::milliseconds limit = std::chrono::seconds(30));

  // The first event not yet taken for which `match` holds; taken out of the queue.
  std::optional<Event> takeEvent(const std::function<bool(const Event&)>& match,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30));
  // takeEvent for `name` whose data has `key` equal to `value`.
  std::optional<Event> takeEvent(std::string_view name, std::string_view key, std::string_view value,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Every event received so far whose data has `key` equal to `value` (not taken).
  std::vector<Event> eventsWith(std::string_view key, std::string_view value) const;
  // Drops every queued event (long transfers would otherwise pile progress up).
  void clearEvents();

  // Ends the host's input, as a web layer that goes away; the host then stops on its own.
  void endInput() { bridge_->closeInput(); }
  // Waits until the host's output has ended. False after `limit`.
  bool waitOutputEnd(std::chrono::milliseconds limit) { return bridge_->awaitEnd(limit); }
  // Waits as long as it takes for the host to exit; its exit status (-1 when killed).
  int waitExit() { return bridge_->exitStatus(); }

  // Connects a session with a password and waits for "ready". Returns the session id.
  std::string connect(const std::string& host, int port, const std::string& user, const std::string& password,
                      const std::string& sessionId);

 private:
  void take(json::object& frame, Clock::time_point at);

  std::filesystem::path dataDir_;
  mutable std::mutex mutex_;  // guards events_, ended_
  std::condition_variable changed_;
  std::deque<Event> events_;
  bool ended_ = false;
  std::unique_ptr<StdioBridge> bridge_;  // last: its reader uses the members above
};

}  // namespace velnor::testing
