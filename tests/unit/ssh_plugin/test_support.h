/*
 * Lets a test wait for results that arrive on other threads. EventLog and Answer work alike: a
 * writer appends under the mutex and then wakes the waiters, while a test blocks on a condition
 * with a time limit and reads copies. invoke() connects a plugin method to an Answer, and
 * FakeClient takes the place of a connection whose state the test sets by hand.
 */
#pragma once
// Shared helpers of the SSH plugin tests: recorded events, calls, fake clients.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/json.h"
#include "bridge/plugin.h"
#include "plugins/ssh/session_client.h"

namespace velnor::plugins::testing {

using namespace std::chrono_literals;

struct Event {
  std::string name;
  bridge::Object payload;
};

// Collects events from any thread; waits for the ones a test expects.
class EventLog {
 public:
  void add(std::string_view name, bridge::Object payload) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(Event{std::string(name), std::move(payload)});
    }
    // Notifies after the lock is released, so a woken waiter does not run straight into it.
    changed_.notify_all();
  }
  // Returns a copy, so callers can walk it while other threads keep adding.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Events named `name` whose sessionId is `id` (any id when empty).
  std::vector<bridge::Object> of(std::string_view name, std::string_view id = "") const {
    std::vector<bridge::Object> out;
    for (const auto& event : events()) {
      if (event.name != name) continue;
      const auto* sid = event.payload.if_contains("sessionId");
      // With an id given, an event whose sessionId is missing or not a string does not match.
      if (!id.empty() && (sid == nullptr || !sid->is_string() || sid->get_string() != id)) continue;
      out.push_back(event.payload);
    }
    return out;
  }
  // Waits until `count` events named `name` (for `id`) arrived; false on time-out.
  bool waitFor(std::string_view name, std::size_t count, std::string_view id = "",
               std::chrono::milliseconds limit = 5s) const {
    std::unique_lock lock(mutex_);
    // Counts the whole log each time, so events from before the call count as well: after one
    // prompt, the next is awaited with a count of 2.
    return changed_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      // Reads the vector directly, because events() would lock the mutex this thread already
      // holds.
      for (const auto& event : events_) {
        if (event.name != name) continue;
        const auto* sid = event.payload.if_contains("sessionId");
        if (!id.empty() && (sid == nullptr || !sid->is_string() || sid->get_string() != id)) continue;
        ++seen;
      }
      return seen >= count;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

// The answer of one call (our methods answer either at once or from a task).
class Answer {
 public:
  void set(bridge::CallAnswer answer) {
    {
      std::lock_guard lock(mutex_);
      // Keeps each answer and not just the first, so count() can reveal a call that was answered
      // twice.
      answers_.push_back(std::move(answer));
    }
    changed_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 5s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return !answers_.empty(); });
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }
  bridge::CallAnswer first() const {
    std::lock_guard lock(mutex_);
    // Gives a default answer when none has come, so call wait() first.
    return answers_.empty() ? bridge::CallAnswer{} : answers_.front();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<bridge::CallAnswer> answers_;
};

inline bridge::Object parseObject(std::string_view text) { return bridge::json::parse(text).as_object(); }

// Invokes `method` of `plugin` with `options`; returns the answer holder.
inline std::shared_ptr<Answer> invoke(bridge::Plugin& plugin, std::string_view method, bridge::Object options) {
  // The callback holds its own reference, so an answer that comes late still has a place to go.
  auto answer = std::make_shared<Answer>();
  for (const auto& entry : plugin.pluginMethods()) {
    if (entry.name != method) continue;
    // Moving the options inside the loop is fine, as the function returns after the first match.
    auto call = std::make_shared<bridge::PluginCall>(std::string(method), std::move(options),
                                                     [answer](bridge::CallAnswer a) { answer->set(std::move(a)); });
    entry.invoke(call);
    return answer;
  }
  // An unknown method fails the test but still returns a holder; wait() on it runs to its limit
  // and gives false.
  ADD_FAILURE() << "no method " << method;
  return answer;
}

inline std::shared_ptr<Answer> invoke(bridge::Plugin& plugin, std::string_view method, std::string_view json) {
  return invoke(plugin, method, parseObject(json));
}

// A connected client whose liveness the test controls.
class FakeClient final : public SessionClient {
 public:
  explicit FakeClient(std::function<void(FakeClient&)> onClose = {}) : onClose_(std::move(onClose)) {}
  bool isConnected() const override { return connected.load(); }
  void close() override {
    // The state and the counter change before the callback, which therefore sees a closed client.
    // Repeated calls are not filtered: each one counts and calls back again.
    connected.store(false);
    ++closes;
    if (onClose_) onClose_(*this);
  }
  // Answers at once from the flag and ignores the deadline.
  bool checkAlive(std::chrono::milliseconds /*deadline*/) override { return connected.load(); }
  platform::Result<std::shared_ptr<ssh::Channel>> openShell(const ssh::PtyRequest& /*pty*/) override {
    return platform::Error{"no shell in this fake"};
  }
  platform::Result<std::shared_ptr<ssh::Channel>> exec(std::string_view /*command*/) override {
    return platform::Error{"no exec in this fake"};
  }
  platform::Result<std::shared_ptr<ssh::SftpTransport>> openSftpChannel() override {
    return platform::Error{"no sftp in this fake"};
  }
  // Atomic, since a test may change or read these while another thread uses the client.
  std::atomic<bool> connected{true};
  std::atomic<int> closes{0};

 private:
  std::function<void(FakeClient&)> onClose_;
};

inline std::string text(const bridge::Object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string("<none>");
}

}  // namespace velnor::plugins::testing
