// The connection phase of a session: the endpoint chain in order, each endpoint's host-key check
// and login, and the passphrase prompt of encrypted keys.
#include <exception>

#include "platform/ssh/error.h"
#include "plugins/keys/key_error.h"
#include "plugins/keys/ssh_keys.h"
#include "plugins/keys/tofu_host_key_validator.h"
#include "plugins/ssh/ssh_session.h"

namespace velnor::plugins {

namespace {

constexpr const char* kAgentText = "Der SSH-Agent wird auf dem iPhone nicht unterstützt.";
constexpr const char* kKeyboardInteractiveText =
    "Tastatur-interaktive Anmeldung (z. B. 2FA) wird auf dem iPhone noch nicht unterstützt. Bitte Passwort oder "
    "Schlüssel verwenden.";
constexpr const char* kBadKeyText = "Ungültiger Schlüssel oder falsche Passphrase (invalid private key or passphrase)";

// Empty text counts as blank too: the search finds no other character and returns npos.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

}  // namespace

void SshSession::emitStartingStatus() const {
  bridge::Object payload;
  payload["sessionId"] = id_;
  payload["state"] = "connecting";
  // Both cases keep the state "connecting"; only the code differs. With attempt_ 0 the page gets
  // "connecting" and no number, with attempt_ 2 it gets "reconnecting" and attempt 2.
  if (attempt_ < 1) {
    payload["code"] = "connecting";
  } else {
    payload["code"] = "reconnecting";
    payload["attempt"] = attempt_;
  }
  emitStatus(std::move(payload));
}

// Blocks for the session's whole life: connects the chain, then stays in runShell() until the
// shell ends. Errors and exceptions are collected in `error` instead of leaving the function, so
// endPhase() is reached on every road and can report, clear secrets and close.
void SshSession::run() {
  std::optional<SessionError> error;
  // Declared outside the try, because endPhase() needs the validator of the endpoint tried last to
  // classify a host-key error.
  std::shared_ptr<TofuHostKeyValidator> tofu;
  try {
    emitStartingStatus();
    // Null for the first endpoint, which is therefore connected directly; each later one goes
    // through the client before it. With one jump host, the target's connect gets the jump host's
    // client.
    std::shared_ptr<SessionClient> via;
    for (const auto& endpoint : chain()) {
      tofu = std::make_shared<TofuHostKeyValidator>(endpoint->host(), endpoint->port());
      auto client = connectEndpoint(endpoint, via.get(), tofu);
      if (!client) {
        error = client.error();
        break;
      }
      via = std::move(*client);
    }
    if (!error) {
      {
        std::lock_guard lock(mutex_);
        // From here on no endpoint is in work. Left set, a refused shell channel could be reported
        // by finish() as a jump host that refuses to forward.
        connecting_.reset();
      }
      // After the loop `via` is the last client, the target's. The dereference needs chain() to
      // yield at least one endpoint.
      error = runShell(*via);
    }
  } catch (const std::exception& exception) {
    error = Failure{exception.what(), std::nullopt};
  } catch (...) {
    error = Failure{kUnknownErrorText, std::nullopt};
  }
  endPhase(error, tofu.get());
}

SessionResult<std::shared_ptr<SessionClient>> SshSession::connectEndpoint(
    const std::shared_ptr<Endpoint>& endpoint, SessionClient* via, const std::shared_ptr<TofuHostKeyValidator>& tofu) {
  {
    std::lock_guard lock(mutex_);
    if (closedByUser_ || cancelled_) return cancellation();
    // Set before the login is chosen, so a refusal there is blamed on this endpoint.
    connecting_ = endpoint;
  }
  // Chosen before connecting, so an unsupported login type or a bad key fails without touching the
  // network, and the wait at a passphrase prompt does not count against the connect time-out.
  auto auth = authMethod(*endpoint);
  if (!auth) return auth.error();

  ssh::ConnectOptions options;
  options.host = endpoint->host();
  options.port = endpoint->port();
  options.auth = std::move(*auth);
  // The hook shares ownership of the validator, so it stays valid for as long as the SSH layer
  // keeps the hook.
  options.hostKeyHook = [tofu](const ssh::HostKey& key) { return tofu->validate(key.algorithm + " " + key.base64); };
  // A host pinned with one key type must be offered that type first, or it would look changed.
  if (auto stored = tofu->storedKeyTypes(); !stored.empty()) options.preferredHostKeyAlgorithm = stored.front();
  // Every endpoint gets the session's own time-out, never the SSH layer's default.
  options.timeout = std::chrono::milliseconds(readyTimeoutMs_);

  // Blocks, so mutex_ is not held here; closeAll() fires interrupt_ to make it return early.
  auto client = connector_->connect(std::move(options), via, interrupt_);
  if (!client) return client.error();
  // After a failed connect the secrets are cleared by dropSecrets() in endPhase() instead.
  endpoint->clearSecrets();

  bool retiredMeanwhile = false;
  {
    std::lock_guard lock(mutex_);
    // Appended before the check, so a closeAll that runs now reaches it too.
    clients_.push_back(*client);
    retiredMeanwhile = closedByUser_ || cancelled_;
  }
  // A closeAll() that copied clients_ before the append above does not know this client, so it is
  // closed here. If both close it, nothing happens the second time, as close() is idempotent.
  if (retiredMeanwhile) {
    (*client)->close();
    return cancellation();
  }
  return std::move(*client);
}

SessionResult<ssh::AuthMethod> SshSession::authMethod(const Endpoint& endpoint) {
  // Exact, case-sensitive: "Password" is not the password login.
  const std::string& type = endpoint.authType();
  if (type == "password") {
    // A missing password is sent as an empty one rather than refused here.
    auto password = endpoint.password().value_or(platform::SecureBytes());
    return ssh::AuthMethod{
        ssh::PasswordAuth{endpoint.user(), std::make_shared<const platform::SecureBytes>(std::move(password))}};
  }
  if (type == "key") return keyAuth(endpoint);
  if (type == "agent") return Failure{kAgentText, "auth-failed"};
  // Reached by every other type, unknown ones included. The code given here makes finish() use it
  // as it stands and blame the endpoint in work.
  return Failure{kKeyboardInteractiveText, "auth-failed"};
}

SessionResult<ssh::AuthMethod> SshSession::keyAuth(const Endpoint& endpoint) {
  const auto key = endpoint.privateKey();
  if (!key || blank(key->view())) return Failure{std::string(KeyError::kEmptyText), "key-file-missing"};
  auto passphrase = endpoint.passphrase();
  // Asks only when the key needs a passphrase and none, or an empty one, was given. A wrong
  // passphrase does not lead to a second prompt but to the error below.
  if (SshKeys::isEncrypted(key->view()) && (!passphrase || passphrase->empty())) {
    passphrase = promptPassphrase(endpoint);
    if (!passphrase) return cancellation();
  }
  // Only a view: `passphrase` must stay alive and unchanged until SshKeys::authMethod has
  // returned.
  std::optional<std::string_view> given;
  if (passphrase) given = passphrase->view();
  auto method = SshKeys::authMethod(endpoint.user(), key->view(), given);
  if (method) return std::move(*method);
  // Key errors keep their own text; any other failure becomes the general bad-key message.
  if (KeyError::is(method.error())) return method.error();
  return Failure{kBadKeyText, "auth-failed"};
}

std::optional<platform::SecureBytes> SshSession::promptPassphrase(const Endpoint& endpoint) {
  auto waiter = std::make_shared<PassphraseWaiter>();
  {
    std::lock_guard lock(mutex_);
    // Checked under the lock that stores the waiter: a retirement that has already called wake()
    // found no waiter to resume, and this thread would then wait for an answer nobody has to give.
    if (closedByUser_ || cancelled_) return std::nullopt;
    // In place before the event leaves, so an immediate answer is not lost.
    passphraseWaiter_ = waiter;
  }
  bridge::Object payload;
  payload["sessionId"] = id_;
  payload["keyPath"] = "";
  if (endpoint.hop()) payload["hop"] = endpoint.name().value_or(endpoint.host());
  emit("needPassphrase", std::move(payload));

  // Blocks until providePassphrase() or providePassphraseNil() resumes it. The local pointer keeps
  // the waiter alive after takeAndResumeWaiter() has emptied the member.
  auto answer = waiter->wait();
  if (!answer || retired()) return std::nullopt;
  return answer;
}

// Taking the waiter out under the lock gives each prompt at most one answer: a second answer, or
// one without a prompt, finds null and does nothing.
void SshSession::takeAndResumeWaiter(std::optional<platform::SecureBytes> answer) {
  std::shared_ptr<PassphraseWaiter> waiter;
  {
    std::lock_guard lock(mutex_);
    waiter.swap(passphraseWaiter_);
  }
  if (waiter) waiter->resume(std::move(answer));
}

void SshSession::providePassphrase(std::string_view text) { takeAndResumeWaiter(platform::SecureBytes(text)); }

// Also called by wake(), so a session waiting at the prompt ends as cancelled.
void SshSession::providePassphraseNil() { takeAndResumeWaiter(std::nullopt); }

platform::Result<std::shared_ptr<SessionClient>> SshSession::readyClient() const {
  std::lock_guard lock(mutex_);
  // everReady_ is needed because clients_ fills up hop by hop: while the target is still
  // connecting, back() is a connected jump host, and file work would run on the wrong machine.
  if (everReady_ && !clients_.empty() && clients_.back()->isConnected()) return clients_.back();
  return platform::Error{kSessionGoneText};
}

}  // namespace velnor::plugins
