#pragma once
// Shared helpers of the SSH plugin tests: recorded events, calls, fake clients.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/json.h"
#include "bridge/plugin.h"
#include "platform/ssh/error.h"
#include "platform/ssh/private_key.h"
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
    changed_.notify_all();
  }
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
      if (!id.empty() && (sid == nullptr || !sid->is_string() || sid->get_string() != id)) continue;
      out.push_back(event.payload);
    }
    return out;
  }
  // Waits until `ready` holds for the events so far; false on time-out.
  bool waitUntil(const std::function<bool(const std::vector<Event>&)>& ready,
                 std::chrono::milliseconds limit = 5s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ready(events_); });
  }
  // Waits until `count` events named `name` (for `id`) arrived; false on time-out.
  bool waitFor(std::string_view name, std::size_t count, std::string_view id = "",
               std::chrono::milliseconds limit = 5s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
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
  auto answer = std::make_shared<Answer>();
  for (const auto& entry : plugin.pluginMethods()) {
    if (entry.name != method) continue;
    auto call = std::make_shared<bridge::PluginCall>(std::string(method), std::move(options),
                                                     [answer](bridge::CallAnswer a) { answer->set(std::move(a)); });
    entry.invoke(call);
    return answer;
  }
  ADD_FAILURE() << "no method " << method;
  return answer;
}

inline std::shared_ptr<Answer> invoke(bridge::Plugin& plugin, std::string_view method, std::string_view json) {
  return invoke(plugin, method, parseObject(json));
}

// A waitable condition over test state changed from any thread.
class Signal {
 public:
  void notify() {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
  }
  bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, ready);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// A connected client whose liveness, shell and checks the test controls. Closing it ends its
// shell the way the SSH layer does.
class FakeClient final : public SessionClient {
 public:
  explicit FakeClient(std::function<void(FakeClient&)> onClose = {}) : onClose_(std::move(onClose)) {}
  ~FakeClient() override { endShell(std::nullopt); }
  bool isConnected() const override { return connected.load(); }
  void close() override {
    connected.store(false);
    ++closes;
    endShell(ssh::makeError(ssh::ErrorCode::closed, "Connection closed"));
    if (onClose_) onClose_(*this);
    signal.notify();
  }
  bool checkAlive(std::chrono::milliseconds /*deadline*/) override {
    ++checks;
    if (!answers.load()) connected.store(false);
    signal.notify();
    return connected.load();
  }
  std::optional<platform::Error> endReason() const override {
    if (connected.load()) return std::nullopt;
    return platform::Error{answers.load() ? "Connection closed" : "Connection lost"};
  }
  platform::Result<std::shared_ptr<ssh::Channel>> openShell(const ssh::PtyRequest& request) override {
    auto channel = std::make_shared<ssh::Channel>(ssh::Channel::Hooks{
        [this] { signal.notify(); },
        [this] { endShell(ssh::makeError(ssh::ErrorCode::closed, "Channel closed")); },
    });
    {
      std::lock_guard lock(mutex_);
      pty = request;
      if (shellError) return *shellError;
      shell_ = channel;
    }
    // Never under mutex_: waiters read shell() under the signal's lock.
    signal.notify();
    return channel;
  }
  platform::Result<std::shared_ptr<ssh::Channel>> exec(std::string_view /*command*/) override {
    return platform::Error{"no exec in this fake"};
  }
  platform::Result<std::shared_ptr<ssh::SftpTransport>> openSftpChannel() override {
    if (dropOnSftp.load()) connected.store(false);
    return platform::Error{"no sftp in this fake"};
  }

  // The shell opened on this client, or null.
  std::shared_ptr<ssh::Channel> shell() {
    std::lock_guard lock(mutex_);
    return shell_;
  }
  bool waitForShell() {
    return signal.waitUntil([this] { return shell() != nullptr; });
  }
  // Ends the shell as the server would: normally (none) or with an error.
  void endShell(std::optional<platform::Error> error) {
    if (auto channel = shell()) channel->finish(std::move(error), std::nullopt);
  }
  // The input the session wrote to the shell so far, in order.
  std::vector<ssh::Channel::Input> takeInput() {
    auto channel = shell();
    if (!channel) return {};
    auto input = channel->takeInput();
    return {input.begin(), input.end()};
  }

  std::atomic<bool> connected{true};
  std::atomic<bool> dropOnSftp{false};  // the connection goes as SFTP is being opened
  std::atomic<bool> answers{true};      // false: the path died, the liveness check gets no answer
  std::atomic<int> closes{0};
  std::atomic<int> checks{0};
  std::optional<platform::Error> shellError;  // set before the shell is opened
  ssh::PtyRequest pty;                        // guarded by mutex_
  Signal signal;

 private:
  std::function<void(FakeClient&)> onClose_;
  std::mutex mutex_;  // guards pty, shell_
  std::shared_ptr<ssh::Channel> shell_;
};

// A host key the fake servers offer, and a different one.
inline constexpr const char* kFakeHostKeyBase64 =
    "AAAAC3NzaC1lZDI1NTE5AAAAIOf0rm9M9jU2wTtvmF2Mt3bbSxTc+rlxt0TLcMibtkEr";
inline constexpr const char* kOtherHostKeyBase64 =
    "AAAAC3NzaC1lZDI1NTE5AAAAIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// The network edge of sessions: each connect runs the host-key hook with the fake key, then
// does what the test set for that host (by default a new FakeClient). Records every attempt.
class FakeConnector final : public SessionConnector {
 public:
  struct Attempt {
    std::string host;
    int port = 0;
    SessionClient* via = nullptr;
    std::string user;
    std::string secret;  // the password, or "key:" and the key type
    std::string preferredHostKeyAlgorithm;
    std::chrono::milliseconds timeout{};
  };
  struct Behaviour {
    std::optional<platform::Error> error;       // the connect fails with this
    bool stallUntilInterrupted = false;         // like a server that never answers the login
    std::function<void()> beforeReturn;         // runs on the session's thread before the answer
    std::optional<platform::Error> shellError;  // the client refuses the shell with this
  };

  platform::Result<std::shared_ptr<SessionClient>> connect(ssh::ConnectOptions settings, SessionClient* via,
                                                           ConnectInterrupt& interrupt) override {
    Attempt attempt{settings.host, settings.port, via, "", "", settings.preferredHostKeyAlgorithm, settings.timeout};
    if (const auto* password = std::get_if<ssh::PasswordAuth>(&settings.auth)) {
      attempt.user = password->user;
      attempt.secret = std::string(password->password->view());
    } else {
      const auto& key = std::get<ssh::PublicKeyAuth>(settings.auth);
      attempt.user = key.user;
      attempt.secret = "key:" + key.key->type();
    }
    Behaviour behaviour;
    {
      std::lock_guard lock(mutex_);
      attempts_.push_back(attempt);
      if (auto it = behaviours_.find(settings.host); it != behaviours_.end()) behaviour = it->second;
    }
    signal.notify();
    if (auto checked = settings.hostKeyHook(ssh::HostKey{"ssh-ed25519", "", hostKey(settings.host)}); !checked) {
      return checked.error();
    }
    if (behaviour.stallUntilInterrupted) {
      auto stopped = std::make_shared<std::atomic<bool>>(false);
      interrupt.arm([this, stopped] {
        stopped->store(true);
        signal.notify();
      });
      signal.waitUntil([&] { return stopped->load(); }, 30s);
      interrupt.disarm();
      return ssh::makeError(ssh::ErrorCode::closed, "Connection closed");
    }
    if (behaviour.beforeReturn) behaviour.beforeReturn();
    if (behaviour.error) return *behaviour.error;
    auto client = std::make_shared<FakeClient>([this, host = settings.host](FakeClient&) {
      std::lock_guard lock(mutex_);
      closeOrder_.push_back(host);
    });
    client->shellError = behaviour.shellError;
    {
      std::lock_guard lock(mutex_);
      clients_[settings.host] = client;
    }
    signal.notify();
    return std::shared_ptr<SessionClient>(client);
  }

  void set(const std::string& host, Behaviour behaviour) {
    std::lock_guard lock(mutex_);
    behaviours_[host] = std::move(behaviour);
  }
  // The key offered by `host` (the fake key unless changed).
  void setHostKey(const std::string& host, std::string base64) {
    std::lock_guard lock(mutex_);
    hostKeys_[host] = std::move(base64);
  }
  std::vector<Attempt> attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  // The hosts whose clients were closed, in the order of the closes.
  std::vector<std::string> closeOrder() {
    std::lock_guard lock(mutex_);
    return closeOrder_;
  }
  // The client made for `host`, waiting for it to be made.
  std::shared_ptr<FakeClient> client(const std::string& host) {
    std::shared_ptr<FakeClient> found;
    signal.waitUntil([&] {
      std::lock_guard lock(mutex_);
      auto it = clients_.find(host);
      if (it != clients_.end()) found = it->second;
      return found != nullptr;
    });
    return found;
  }
  Signal signal;

 private:
  std::string hostKey(const std::string& host) {
    std::lock_guard lock(mutex_);
    auto it = hostKeys_.find(host);
    return it == hostKeys_.end() ? kFakeHostKeyBase64 : it->second;
  }
  std::mutex mutex_;  // guards every field below
  std::vector<Attempt> attempts_;
  std::map<std::string, Behaviour> behaviours_;
  std::map<std::string, std::string> hostKeys_;
  std::map<std::string, std::shared_ptr<FakeClient>> clients_;
  std::vector<std::string> closeOrder_;
};

// Key texts made by ssh-keygen once per process: "ed25519", "ed25519-enc" (passphrase
// "secret"), "rsa-enc".
const std::string& keyText(const std::string& name);

// A whole file ("" if missing).
std::string readFile(const std::filesystem::path& path);

// Points the process-wide known-hosts store at a fresh file (once per process) and returns it.
const std::filesystem::path& knownHostsFile();

inline std::string text(const bridge::Object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string("<none>");
}

}  // namespace velnor::plugins::testing
