#pragma once
// One SSH session: its options and endpoint chain, its flags and clients, and its life from the
// first status event to the final one. The remote-file work over its connection is its
// RemoteFiles. The implementation is split by concern: ssh_session.cpp (building, fields,
// events), session_connect.cpp (the chain, logins, the passphrase prompt), session_shell.cpp
// (the shell and its input), session_end.cpp (the final status, closing, liveness).

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/json.h"
#include "platform/crypto.h"
#include "platform/result.h"
#include "platform/ssh/auth_method.h"
#include "platform/task_set.h"
#include "plugins/ssh/endpoint.h"
#include "plugins/ssh/failure.h"
#include "plugins/ssh/passphrase_waiter.h"
#include "plugins/ssh/remote_files.h"
#include "plugins/ssh/session_client.h"
#include "plugins/ssh/shell_input.h"
#include "plugins/ssh/ssh_event_sink.h"

namespace velnor::plugins {

class TofuHostKeyValidator;

// Thread safety: any thread. run() belongs to the session's own task. The session lock guards
// the fields marked (locked); it is never held while an event is sent, a task is started, a
// client is closed or anything is awaited.
class SshSession : public std::enable_shared_from_this<SshSession> {
 public:
  static constexpr int kDefaultCols = 80;
  static constexpr int kDefaultRows = 24;
  static constexpr int kDefaultReadyTimeoutMs = 20000;
  static constexpr int kMinReadyTimeoutMs = 3000;
  static constexpr int kMaxReadyTimeoutMs = 120000;

  // Builds a session from the `connect` call's argument object; `connector` connects its
  // endpoints (none: the SSH layer). Does no network work. The only error is kInvalidJumpText (malformed `jump`);
  // nothing of the session survives it.
  static platform::Result<std::shared_ptr<SshSession>> create(std::string id, std::weak_ptr<SshEventSink> plugin,
                                                              const bridge::Object& options,
                                                              std::shared_ptr<SessionConnector> connector = nullptr,
                                                              std::chrono::milliseconds sftpTimeout = kSftpTimeout);
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;

  const std::string& id() const { return id_; }
  const Endpoint& target() const { return *target_; }
  const std::vector<std::shared_ptr<Endpoint>>& hops() const { return hops_; }
  // The hops followed by the target, in connection order.
  std::vector<std::shared_ptr<Endpoint>> chain() const;
  std::int64_t attempt() const { return attempt_; }
  int readyTimeoutMs() const { return readyTimeoutMs_; }

  // The whole life: the starting status, the chain, the shell, then the end phase. Never throws.
  void run();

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
  void setTask(std::shared_ptr<platform::TaskHandle> task);
  std::shared_ptr<platform::TaskHandle> task() const;
  std::shared_ptr<Endpoint> connecting() const;
  std::vector<std::shared_ptr<SessionClient>> clients() const;

  // The target's client once the shell has been reached and while it is connected; otherwise
  // Failure kSessionGoneText.
  platform::Result<std::shared_ptr<SessionClient>> readyClient() const;
  // The remote-file work over this session's connection; the same object for the whole life.
  const std::shared_ptr<RemoteFiles>& files() const { return files_; }

  // --- passphrase prompt ---
  void providePassphrase(std::string_view text);
  void providePassphraseNil();

  // --- terminal input ---
  // Queues `text` for the shell; dropped when no shell runs. True when its echo is expected
  // within ShellInput::kEchoWait.
  bool write(std::string_view text);
  // Stores the size (both > 0) and queues it for a running shell.
  void resize(int cols, int rows);

  // --- the end ---
  // Answers a waiting prompt with none and closes everything in a background task. With
  // `endTransfers`, running transfers are cancelled first and get kTransferGrace to end while
  // the connection is still up (their part files are removed).
  void wake(bool endTransfers = true);
  // Stops a connect in progress, closes the remote files' SFTP client, ends the shell input and
  // closes the clients, the target first. May run more than once. `cause`: the connection's end,
  // which running transfers then report.
  void closeAll(const std::optional<platform::Error>& cause = std::nullopt);
  // A ready session whose clients do not all answer a liveness check gets everything closed.
  // Returns at once: the check runs in a background task.
  void probe();
  // Clears the secrets of every endpoint.
  void dropSecrets();
  // The first jump host whose client is no longer connected, or none.
  std::shared_ptr<Endpoint> firstDeadHop() const;
  // Sends the final status event for `error` (none: the session ended without one); `tofu` is
  // the validator of the endpoint in work, or of the target once the chain was complete.
  void finish(const std::optional<SessionError>& error, const TofuHostKeyValidator* tofu);

  // Sends `name` through the plugin's emitIfCurrent; nothing when the plugin is gone.
  void emit(std::string_view name, bridge::Object payload) const;

 private:
  SshSession(std::string id, std::weak_ptr<SshEventSink> plugin, std::shared_ptr<SessionConnector> connector);
  void emitStatus(bridge::Object payload) const;
  void emitStartingStatus() const;
  // The error a step raises when it finds the session retired.
  static Failure cancellation();

  // session_connect.cpp
  SessionResult<std::shared_ptr<SessionClient>> connectEndpoint(const std::shared_ptr<Endpoint>& endpoint,
                                                                SessionClient* via,
                                                                const std::shared_ptr<TofuHostKeyValidator>& tofu);
  SessionResult<ssh::AuthMethod> authMethod(const Endpoint& endpoint);
  SessionResult<ssh::AuthMethod> keyAuth(const Endpoint& endpoint);
  std::optional<platform::SecureBytes> promptPassphrase(const Endpoint& endpoint);
  void takeAndResumeWaiter(std::optional<platform::SecureBytes> answer);
  bool retired() const;

  // session_shell.cpp
  std::optional<SessionError> runShell(SessionClient& client);

  // session_end.cpp
  void endPhase(const std::optional<SessionError>& error, const TofuHostKeyValidator* tofu);
  void closeAllInBackground(bool endTransfers);
  // Why the first client that no longer answers ended; none when all answer.
  std::optional<platform::Error> deadClientCause(const std::vector<std::shared_ptr<SessionClient>>& clients) const;

  const std::string id_;
  const std::weak_ptr<SshEventSink> plugin_;
  const std::shared_ptr<SessionConnector> connector_;
  std::shared_ptr<Endpoint> target_;
  std::vector<std::shared_ptr<Endpoint>> hops_;
  std::int64_t attempt_ = 0;
  int readyTimeoutMs_ = kDefaultReadyTimeoutMs;
  ConnectInterrupt interrupt_;  // fired by closeAll: stops the endpoint being connected

  std::atomic<bool> replaced_{false};
  std::atomic<bool> probing_{false};     // a liveness check task is running
  std::atomic<bool> probeAgain_{false};  // a probe arrived since that check began
  mutable std::mutex mutex_;             // the session lock: guards every field below
  int cols_ = kDefaultCols;
  int rows_ = kDefaultRows;
  std::vector<std::shared_ptr<SessionClient>> clients_;  // chain order; only appended to
  std::shared_ptr<platform::TaskHandle> task_;
  std::shared_ptr<ShellInput> input_;
  bool closedByUser_ = false;
  bool cancelled_ = false;
  bool everReady_ = false;
  std::shared_ptr<Endpoint> connecting_;
  std::shared_ptr<PassphraseWaiter> passphraseWaiter_;

  std::shared_ptr<RemoteFiles> files_;  // set by create(); locks on its own, never with mutex_
};

}  // namespace velnor::plugins
