#pragma once
// The SSH plugin: the session registry, the terminal calls, the event sink and the network
// path monitor.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/plugin.h"
#include "platform/dispatch.h"
#include "platform/netmon/path_monitor.h"
#include "platform/task_set.h"
#include "plugins/ssh/ssh_event_sink.h"
#include "plugins/ssh/ssh_session.h"

namespace velnor::plugins {

// Thread safety: methods on the bridge's call thread; the sink operations, probeAll and the
// path handler from any thread. The map lock guards sessions_ and lastInterface_ and is never
// held together with a session's lock or while an event is sent.
class SshPlugin final : public bridge::Plugin, public SshEventSink {
 public:
  // What tests replace: the path source started by load(), and the network edge of sessions.
  struct Hooks {
    std::function<std::unique_ptr<platform::PathMonitor>()> makeMonitor;  // none: the context's
    std::shared_ptr<SessionConnector> connector;                          // none: the SSH layer
    std::chrono::milliseconds sftpTimeout = kSftpTimeout;                 // of every SFTP request
  };
  static constexpr const char* kNetworkQueueLabel = "za.zivuru.zed.network";
  static constexpr const char* kSessionNotFoundText = "Sitzung nicht gefunden.";

  explicit SshPlugin(bridge::PluginContext context);
  SshPlugin(bridge::PluginContext context, Hooks hooks);
  ~SshPlugin() override;

  std::string identifier() const override { return "SshPlugin"; }
  std::string jsName() const override { return "Ssh"; }
  void load() override;
  // The scene is going: no more path updates, and every session is ended as by disconnect.
  void unload() override;

  void emitIfCurrent(const SshSession& session, std::string_view name, bridge::Object payload) override;
  void emitAlways(std::string_view name, bridge::Object payload) override;
  void removeSession(const std::string& id, const SshSession& session) override;
  // The set of the plugin's own tasks, which unload() waits for.
  platform::TaskSet& tasks() override { return tasks_; }
  // A picked file's copy (tmp/picked) goes once the last upload of it completed or was
  // cancelled; after a failure it stays for another try.
  void uploadStarted(const std::string& localPath) override;
  void uploadEnded(const std::string& localPath, bool sourceDone) override;

  // The session registered under the call's `sessionId`, or null.
  std::shared_ptr<SshSession> lookup(const bridge::PluginCall& call) const;
  // As lookup, but rejects the call with kSessionNotFoundText when there is none.
  std::shared_ptr<SshSession> lookupOrReject(const bridge::Call& call) const;
  // Runs `body` in a detached background task. `body` resolves the call itself on success; an
  // error it returns (or an exception) rejects the call with its text.
  // The task belongs to `tasks` (the plugin's own, for calls of a scene).
  static void runAsync(const bridge::Call& call, std::function<platform::Result<void>()> body,
                       platform::TaskSet& tasks);
  // How long unload() lets running tasks (sessions ending, calls being answered) finish.
  static constexpr std::chrono::seconds kUnloadWait{10};
  // Probes every session.
  void probeAll();
  // One path update: the `network` event, and probeAll when the interface changed.
  void handlePath(const platform::NetworkPath& path);

 private:
  void connect(const bridge::Call& call);
  void write(const bridge::Call& call);
  void resize(const bridge::Call& call);
  void retire(const bridge::Call& call, bool cancel);
  void answerPassphrase(const bridge::Call& call);
  void probe(const bridge::Call& call);
  void generateKey(const bridge::Call& call);

  Hooks hooks_;
  mutable std::mutex mutex_;  // the map lock: guards sessions_, lastInterface_, uploadsOf_
  std::map<std::string, std::shared_ptr<SshSession>, std::less<>> sessions_;
  std::optional<std::string> lastInterface_;
  std::map<std::string, int> uploadsOf_;  // local path -> uploads of it running

  // Written by load() and unload() on the call thread only.
  std::shared_ptr<platform::SerialQueue> networkQueue_;
  std::unique_ptr<platform::PathMonitor> monitor_;
  // Last: destroyed first, while the rest of the plugin its tasks may reach still exists.
  // The sessions' lives, their closing, probes and transfers, and the calls runAsync answers.
  platform::TaskSet tasks_;
};

}  // namespace velnor::plugins
