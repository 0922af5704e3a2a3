#pragma once
// One SSH session: its options and endpoint chain, its flags and clients, and its life from the
// first status event to the final one.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/json.h"
#include "platform/crypto.h"
#include "platform/result.h"
#include "plugins/ssh/background_task.h"
#include "plugins/ssh/endpoint.h"
#include "plugins/ssh/failure.h"
#include "plugins/ssh/input_queue.h"
#include "plugins/ssh/passphrase_waiter.h"
#include "plugins/ssh/session_client.h"
#include "plugins/ssh/ssh_event_sink.h"

namespace velnor::plugins {

// Thread safety: any thread. run() belongs to the session's own task. The session lock guards
// the fields marked (locked); it is never held while an event is sent, a task is started, a
// client is closed or anything is awaited.
class SshSession : public std::enable_shared_from_this<SshSession> {
 public:
  // The session's work between the first status event and the end phase: connecting the chain
  // and running the shell. Returns the error that ended it, or none.
  using Life = std::function<std::optional<Failure>(SshSession&)>;

  static constexpr int kDefaultCols = 80;
  static constexpr int kDefaultRows = 24;
  static constexpr int kDefaultReadyTimeoutMs = 20000;
  static constexpr int kMinReadyTimeoutMs = 3000;
  static constexpr int kMaxReadyTimeoutMs = 120000;

  // Builds a session from the `connect` call's argument object. Does no network work. The only
  // error is kInvalidJumpText (malformed `jump`); nothing of the session survives it.
  static platform::Result<std::shared_ptr<SshSession>> create(std::string id, std::weak_ptr<SshEventSink> plugin,
                                                              const bridge::Object& options);
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;

  const std::string& id() const { return id_; }
  const Endpoint& target() const { return *target_; }
  const std::vector<std::shared_ptr<Endpoint>>& hops() const { return hops_; }
  // The hops followed by the target, in connection order.
  std::vector<std::shared_ptr<Endpoint>> chain() const;
  std::int64_t attempt() const { return attempt_; }
  int readyTimeoutMs() const { return readyTimeoutMs_; }

  // The whole life: the starting status, `life`, then the end phase.
  void run(const Life& life);
  // The life used when the plugin is given none.
  static std::optional<Failure> defaultLife(SshSession& session);
  // The error a step raises when it finds the session retired.
  static Failure cancellation();

  // A newer connect took the id: no event of this session reaches the page any more, even once
  // the newer one has gone from the registry too. Atomic, as it is read for every event.
  void setReplaced() { replaced_ = true; }
  bool replaced() const { return replaced_; }

  // --- flags and fields (each call takes the session lock on its own) ---
  void setClosedByUser();
  void setCancelled();
  bool closedByUser() const;
  bool cancelled() const;
  bool everReady() const;
  int cols() const;
  int rows() const;
  void setTask(std::shared_ptr<TaskHandle> task);
  std::shared_ptr<TaskHandle> task() const;
  void setConnecting(std::shared_ptr<Endpoint> endpoint);
  std::shared_ptr<Endpoint> connecting() const;
  // Appends a connected client; true when the session was retired meanwhile (the caller then
  // closes the client and stops).
  bool addClient(std::shared_ptr<SessionClient> client);
  std::vector<std::shared_ptr<SessionClient>> clients() const;
  // The shell is up: `input` now takes terminal input, and the session counts as ready.
  void beginShell(std::shared_ptr<InputQueue> input);

  // --- passphrase prompt ---
  // Asks the web layer for the passphrase of `endpoint` and waits. None: refused or retired.
  std::optional<platform::SecureBytes> promptPassphrase(const Endpoint& endpoint);
  void providePassphrase(std::string_view text);
  void providePassphraseNil();

  // --- terminal input ---
  // Queues `text` for the shell; dropped when no shell runs.
  void write(std::string_view text);
  // Stores the size (both > 0) and queues it for a running shell.
  void resize(int cols, int rows);

  // --- the end ---
  // Answers a waiting prompt with none and closes everything in a background task.
  void wake();
  // Ends the input queue and closes the clients, the target first. May run more than once.
  void closeAll();
  // Checks a ready session's clients; a dead one gets everything closed in a background task.
  void probe();
  // Clears the secrets of every endpoint.
  void dropSecrets();
  // The first jump host whose client is no longer connected, or none.
  std::shared_ptr<Endpoint> firstDeadHop() const;
  // Sends the final status event for `error` (none: the session ended without one).
  void finish(const std::optional<Failure>& error);

  // Sends `name` through the plugin's emitIfCurrent; nothing when the plugin is gone.
  void emit(std::string_view name, bridge::Object payload) const;

 private:
  SshSession(std::string id, std::weak_ptr<SshEventSink> plugin);
  void emitStatus(bridge::Object payload) const;
  void takeAndResumeWaiter(std::optional<platform::SecureBytes> answer);

  const std::string id_;
  const std::weak_ptr<SshEventSink> plugin_;
  std::shared_ptr<Endpoint> target_;
  std::vector<std::shared_ptr<Endpoint>> hops_;
  std::int64_t attempt_ = 0;
  int readyTimeoutMs_ = kDefaultReadyTimeoutMs;

  std::atomic<bool> replaced_{false};
  mutable std::mutex mutex_;  // the session lock: guards every field below
  int cols_ = kDefaultCols;
  int rows_ = kDefaultRows;
  std::vector<std::shared_ptr<SessionClient>> clients_;  // chain order; only appended to
  std::shared_ptr<TaskHandle> task_;
  std::shared_ptr<InputQueue> input_;
  bool closedByUser_ = false;
  bool cancelled_ = false;
  bool everReady_ = false;
  std::shared_ptr<Endpoint> connecting_;
  std::shared_ptr<PassphraseWaiter> passphraseWaiter_;
  std::map<std::string, bool> transfers_;
};

}  // namespace velnor::plugins
