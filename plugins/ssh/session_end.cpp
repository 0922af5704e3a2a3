// The end of a session: the final status, clearing secrets, closing every connection, and the
// liveness probe that ends a session whose path died.
#include "plugins/keys/tofu_host_key_validator.h"
#include "plugins/ssh/ssh_session.h"

namespace velnor::plugins {

namespace {

constexpr const char* kJumpRefusedText = "Der Jump-Host erlaubt keine Weiterleitung.";
constexpr const char* kConnectionLostText = "Verbindung verloren (connection lost)";

bridge::Object statusPayload(const std::string& id, std::string_view state, std::string_view code) {
  bridge::Object payload;
  payload["sessionId"] = id;
  payload["state"] = state;
  payload["code"] = code;
  return payload;
}

}  // namespace

void SshSession::endPhase(const std::optional<SessionError>& error, const TofuHostKeyValidator* tofu) {
  try {
    finish(error, tofu);
  } catch (...) {
    // The page may miss the report; the rest of the end must still run.
  }
  dropSecrets();
  // The shell ended on a connection that is still up: the session ends as the user wanted, so
  // its transfers end as cancelled and remove their part files before the connection closes.
  // (After disconnect or cancelConnect wake() did this; after a lost connection nothing could.)
  if (!error && !retired() && readyClient().ok()) {
    (void)files_->endTransfers(std::chrono::steady_clock::now() + kTransferGrace);
  }
  // A transfer still waiting learns what ended the session, not merely that it was closed;
  // after the user's own end it was cancelled and reports that.
  std::optional<platform::Error> cause;
  if (error) {
    std::lock_guard lock(mutex_);
    if (!closedByUser_ && !cancelled_) cause = platform::Error{describe(*error)};
  }
  closeAll(cause);
  if (auto sink = plugin_.lock()) sink->removeSession(id_, *this);
}

void SshSession::finish(const std::optional<SessionError>& error, const TofuHostKeyValidator* tofu) {
  bool closedByUser = false;
  bool cancelled = false;
  bool ready = false;
  bool alive = false;
  std::shared_ptr<Endpoint> connecting;
  {
    std::lock_guard lock(mutex_);
    closedByUser = closedByUser_;
    cancelled = cancelled_;
    ready = everReady_;
    connecting = connecting_;
    alive = !clients_.empty() && clients_.back()->isConnected();
  }

  // The user's flags win over any error.
  if (cancelled) return emitStatus(statusPayload(id_, "disconnected", "cancelled"));
  if (closedByUser) return emitStatus(statusPayload(id_, "disconnected", "disconnected-by-user"));

  std::string code;
  std::string message;
  std::shared_ptr<Endpoint> blamed;
  if (error) {
    message = describe(*error);
    const auto* failure = std::get_if<Failure>(&*error);
    if (failure != nullptr && failure->code) {
      code = *failure->code;
      blamed = connecting;
    } else if (connecting && !ready && connecting->index() > 0 && isChannelRejected(*error) &&
               static_cast<std::size_t>(connecting->index() - 1) < hops_.size()) {
      // The hop before the endpoint in work is the one that refused to forward.
      code = "error";
      message = kJumpRefusedText;
      blamed = hops_[static_cast<std::size_t>(connecting->index() - 1)];
    } else {
      code = classify(*error, tofu, ready);
      if (code == "network-error" || code == "connection-closed") blamed = firstDeadHop();
      if (!blamed) blamed = connecting;
    }
  } else if (ready && !alive) {
    code = "connection-closed";
    message = kConnectionLostText;
    blamed = firstDeadHop();
  } else {
    return emitStatus(statusPayload(id_, "disconnected", "session-ended"));
  }
  auto payload = statusPayload(id_, "error", code);
  payload["message"] = message;
  payload["detail"] = message;
  if (blamed && blamed->hop()) payload["hop"] = blamed->describe();
  emitStatus(std::move(payload));
}

void SshSession::dropSecrets() {
  for (const auto& hop : hops_) hop->clearSecrets();
  target_->clearSecrets();
}

std::shared_ptr<Endpoint> SshSession::firstDeadHop() const {
  const auto clients = this->clients();
  // Clients share positions with the endpoints; the target's client is never considered.
  for (std::size_t i = 0; i < clients.size() && i < hops_.size(); ++i) {
    if (!clients[i]->isConnected()) return hops_[i];
  }
  return nullptr;
}

void SshSession::closeAll(const std::optional<platform::Error>& cause) {
  interrupt_.fire();
  std::vector<std::shared_ptr<SessionClient>> clients;
  std::shared_ptr<ShellInput> input;
  {
    std::lock_guard lock(mutex_);
    clients = clients_;
    input.swap(input_);
  }
  if (input) input->finish();
  files_->close(cause);
  // The target first, then the jump hosts backwards: each inner connection runs over the
  // one before it.
  for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
    try {
      (*it)->close();
    } catch (...) {
      // Close errors are ignored on every road out.
    }
  }
}

void SshSession::closeAllInBackground(bool endTransfers) {
  auto self = shared_from_this();
  auto sink = plugin_.lock();
  auto started = taskSetOf(sink).start([self, endTransfers] {
    if (endTransfers) (void)self->files_->endTransfers(std::chrono::steady_clock::now() + kTransferGrace);
    self->closeAll();
  });
  if (!started) {
    // No thread to spare: closing only interrupts and joins, so do it here, without waiting.
    if (endTransfers) files_->transfers().cancelAll();
    closeAll();
  }
}

void SshSession::wake(bool endTransfers) {
  providePassphraseNil();
  closeAllInBackground(endTransfers);
}

std::optional<platform::Error> SshSession::deadClientCause(
    const std::vector<std::shared_ptr<SessionClient>>& clients) const {
  const auto causeOf = [](const SessionClient& client) {
    return client.endReason().value_or(platform::Error{kConnectionLostText});
  };
  for (const auto& client : clients) {
    if (!client->isConnected()) return causeOf(*client);
  }
  // From the first hop on: when a hop is dead, everything behind it is too.
  for (const auto& client : clients) {
    if (!client->checkAlive(kAliveDeadline)) return causeOf(*client);
  }
  return std::nullopt;
}

void SshSession::probe() {
  std::vector<std::shared_ptr<SessionClient>> clients;
  {
    std::lock_guard lock(mutex_);
    if (!everReady_) return;  // sessions still connecting are never probed
    clients = clients_;
  }
  // One check at a time per session: a probe during a running check makes it check once
  // more instead of piling up tasks.
  probeAgain_ = true;
  if (probing_.exchange(true)) return;
  auto self = shared_from_this();
  auto sink = plugin_.lock();
  auto started = taskSetOf(sink).start([self, clients] {
    for (;;) {
      self->probeAgain_ = false;
      if (auto cause = self->deadClientCause(clients)) {
        self->probing_ = false;
        self->closeAll(cause);
        return;
      }
      self->probing_ = false;
      if (!self->probeAgain_ || self->probing_.exchange(true)) return;
    }
  });
  if (!started) {
    probing_ = false;
    // Without a task only the cheap check can run here.
    for (const auto& client : clients) {
      if (!client->isConnected()) return closeAllInBackground(false);
    }
  }
}

}  // namespace velnor::plugins
