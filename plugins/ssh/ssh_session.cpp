#include "plugins/ssh/ssh_session.h"

#include <algorithm>
#include <limits>

#include "plugins/ssh/option_values.h"

namespace velnor::plugins {

namespace {

constexpr const char* kJumpRefusedText = "Der Jump-Host erlaubt keine Weiterleitung.";
constexpr const char* kConnectionLostText = "Verbindung verloren (connection lost)";

int clampToInt(std::int64_t value, std::int64_t low, std::int64_t high) {
  return static_cast<int>(std::clamp(value, low, high));
}

bridge::Object statusPayload(const std::string& id, std::string_view state, std::string_view code) {
  bridge::Object payload;
  payload["sessionId"] = id;
  payload["state"] = state;
  payload["code"] = code;
  return payload;
}

}  // namespace

SshSession::SshSession(std::string id, std::weak_ptr<SshEventSink> plugin)
    : id_(std::move(id)), plugin_(std::move(plugin)) {}

platform::Result<std::shared_ptr<SshSession>> SshSession::create(std::string id, std::weak_ptr<SshEventSink> plugin,
                                                                 const bridge::Object& options) {
  std::shared_ptr<SshSession> session(new SshSession(std::move(id), std::move(plugin)));
  constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();
  session->attempt_ = truncatedNumber(options, "attempt").value_or(0);
  session->cols_ = clampToInt(truncatedNumber(options, "cols").value_or(kDefaultCols), 1, kIntMax);
  session->rows_ = clampToInt(truncatedNumber(options, "rows").value_or(kDefaultRows), 1, kIntMax);
  session->readyTimeoutMs_ = clampToInt(truncatedNumber(options, "readyTimeoutMs").value_or(kDefaultReadyTimeoutMs),
                                        kMinReadyTimeoutMs, kMaxReadyTimeoutMs);

  const auto* jump = options.if_contains("jump");
  if (jump != nullptr && !jump->is_null()) {
    if (!jump->is_array()) return platform::Error{kInvalidJumpText};
    const auto& list = jump->get_array();
    session->hops_.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!list[i].is_object()) return platform::Error{kInvalidJumpText};
      const auto& element = list[i].get_object();
      // Tested before trimming: a host of spaces passes here and becomes "" in the endpoint.
      auto host = stringValue(element, "host");
      if (!host || host->empty()) return platform::Error{kInvalidJumpText};
      auto name = stringValue(element, "name");
      std::string display = (name && !name->empty()) ? std::move(*name) : std::move(*host);
      session->hops_.push_back(std::make_shared<Endpoint>(true, static_cast<int>(i), std::move(display), element));
    }
  }
  session->target_ = std::make_shared<Endpoint>(false, static_cast<int>(session->hops_.size()), std::nullopt, options);
  return session;
}

std::vector<std::shared_ptr<Endpoint>> SshSession::chain() const {
  auto endpoints = hops_;
  endpoints.push_back(target_);
  return endpoints;
}

Failure SshSession::cancellation() { return Failure{"Verbindungsaufbau abgebrochen.", std::nullopt}; }

std::optional<Failure> SshSession::defaultLife(SshSession& /*session*/) {
  // Connecting the chain is not part of this build yet: end honestly instead of hanging.
  return Failure{"SSH-Verbindungen sind in dieser Version noch nicht verfügbar (not available).", std::nullopt};
}

void SshSession::run(const Life& life) {
  if (attempt_ < 1) {
    emitStatus(statusPayload(id_, "connecting", "connecting"));
  } else {
    auto payload = statusPayload(id_, "connecting", "reconnecting");
    payload["attempt"] = attempt_;
    emitStatus(std::move(payload));
  }
  std::optional<Failure> error;
  try {
    error = life ? life(*this) : defaultLife(*this);
  } catch (const std::exception& exception) {
    error = Failure{exception.what(), std::nullopt};
  } catch (...) {
    error = Failure{"Unbekannter Fehler.", std::nullopt};
  }
  finish(error);
  dropSecrets();
  closeAll();
  if (auto sink = plugin_.lock()) sink->removeSession(id_, *this);
}

void SshSession::setClosedByUser() {
  std::lock_guard lock(mutex_);
  closedByUser_ = true;
}

void SshSession::setCancelled() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
}

bool SshSession::closedByUser() const {
  std::lock_guard lock(mutex_);
  return closedByUser_;
}

bool SshSession::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool SshSession::everReady() const {
  std::lock_guard lock(mutex_);
  return everReady_;
}

int SshSession::cols() const {
  std::lock_guard lock(mutex_);
  return cols_;
}

int SshSession::rows() const {
  std::lock_guard lock(mutex_);
  return rows_;
}

void SshSession::setTask(std::shared_ptr<TaskHandle> task) {
  std::lock_guard lock(mutex_);
  task_ = std::move(task);
}

std::shared_ptr<TaskHandle> SshSession::task() const {
  std::lock_guard lock(mutex_);
  return task_;
}

void SshSession::setConnecting(std::shared_ptr<Endpoint> endpoint) {
  std::lock_guard lock(mutex_);
  connecting_ = std::move(endpoint);
}

std::shared_ptr<Endpoint> SshSession::connecting() const {
  std::lock_guard lock(mutex_);
  return connecting_;
}

bool SshSession::addClient(std::shared_ptr<SessionClient> client) {
  std::lock_guard lock(mutex_);
  clients_.push_back(std::move(client));
  return closedByUser_ || cancelled_;
}

std::vector<std::shared_ptr<SessionClient>> SshSession::clients() const {
  std::lock_guard lock(mutex_);
  return clients_;
}

void SshSession::beginShell(std::shared_ptr<InputQueue> input) {
  std::lock_guard lock(mutex_);
  input_ = std::move(input);
  everReady_ = true;
}

std::optional<platform::SecureBytes> SshSession::promptPassphrase(const Endpoint& endpoint) {
  auto waiter = std::make_shared<PassphraseWaiter>();
  {
    std::lock_guard lock(mutex_);
    if (closedByUser_ || cancelled_) return std::nullopt;
    // In place before the event leaves, so an immediate answer is not lost.
    passphraseWaiter_ = waiter;
  }
  bridge::Object payload;
  payload["sessionId"] = id_;
  payload["keyPath"] = "";
  if (endpoint.hop()) payload["hop"] = endpoint.name().value_or(endpoint.host());
  emit("needPassphrase", std::move(payload));

  auto answer = waiter->wait();
  if (!answer) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (closedByUser_ || cancelled_) return std::nullopt;
  return answer;
}

void SshSession::takeAndResumeWaiter(std::optional<platform::SecureBytes> answer) {
  std::shared_ptr<PassphraseWaiter> waiter;
  {
    std::lock_guard lock(mutex_);
    waiter = std::move(passphraseWaiter_);
    passphraseWaiter_.reset();
  }
  if (waiter) waiter->resume(std::move(answer));
}

void SshSession::providePassphrase(std::string_view text) { takeAndResumeWaiter(platform::SecureBytes(text)); }

void SshSession::providePassphraseNil() { takeAndResumeWaiter(std::nullopt); }

void SshSession::write(std::string_view text) {
  std::shared_ptr<InputQueue> input;
  {
    std::lock_guard lock(mutex_);
    input = input_;
  }
  if (input) input->push(DataOp{std::string(text)});
}

void SshSession::resize(int cols, int rows) {
  if (cols <= 0 || rows <= 0) return;
  std::shared_ptr<InputQueue> input;
  {
    std::lock_guard lock(mutex_);
    cols_ = cols;
    rows_ = rows;
    input = input_;
  }
  if (input) input->push(ResizeOp{cols, rows});
}

void SshSession::wake() {
  providePassphraseNil();
  auto self = shared_from_this();
  if (!startTask([self] { self->closeAll(); })) {
    // No thread to spare: closing is quick (it only interrupts), so do it here.
    closeAll();
  }
}

void SshSession::closeAll() {
  std::vector<std::shared_ptr<SessionClient>> clients;
  std::shared_ptr<InputQueue> input;
  {
    std::lock_guard lock(mutex_);
    clients = clients_;
    input = std::move(input_);
    input_.reset();
  }
  if (input) input->finish();
  for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
    try {
      (*it)->close();
    } catch (...) {
      // Close errors are ignored on every road out.
    }
  }
}

void SshSession::probe() {
  std::vector<std::shared_ptr<SessionClient>> clients;
  {
    std::lock_guard lock(mutex_);
    if (!everReady_) return;  // sessions still connecting are never probed
    clients = clients_;
  }
  const bool dead = std::any_of(clients.begin(), clients.end(), [](const auto& c) { return !c->isConnected(); });
  if (!dead) return;
  auto self = shared_from_this();
  if (!startTask([self] { self->closeAll(); })) closeAll();
}

void SshSession::dropSecrets() {
  for (const auto& hop : hops_) hop->clearSecrets();
  target_->clearSecrets();
}

std::shared_ptr<Endpoint> SshSession::firstDeadHop() const {
  const auto clients = this->clients();
  for (std::size_t i = 0; i < clients.size() && i < hops_.size(); ++i) {
    if (!clients[i]->isConnected()) return hops_[i];
  }
  return nullptr;
}

void SshSession::finish(const std::optional<Failure>& error) {
  bool closedByUser = false, cancelled = false, ready = false;
  std::shared_ptr<Endpoint> connecting;
  std::shared_ptr<SessionClient> last;
  {
    std::lock_guard lock(mutex_);
    closedByUser = closedByUser_;
    cancelled = cancelled_;
    ready = everReady_;
    connecting = connecting_;
    if (!clients_.empty()) last = clients_.back();
  }
  const bool alive = last && last->isConnected();

  // The user's flags win over any error.
  if (cancelled) return emitStatus(statusPayload(id_, "disconnected", "cancelled"));
  if (closedByUser) return emitStatus(statusPayload(id_, "disconnected", "disconnected-by-user"));

  std::string code;
  std::string message;
  std::shared_ptr<Endpoint> blamed;
  if (error) {
    message = error->description;
    if (error->code) {
      code = *error->code;
      blamed = connecting;
    } else if (connecting && !ready && connecting->index() > 0 && isChannelRejected(*error) &&
               static_cast<std::size_t>(connecting->index() - 1) < hops_.size()) {
      code = "error";
      message = kJumpRefusedText;
      blamed = hops_[static_cast<std::size_t>(connecting->index() - 1)];
    } else {
      code = classify(*error, ready);
      blamed = (code == "network-error" || code == "connection-closed") ? firstDeadHop() : nullptr;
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

void SshSession::emit(std::string_view name, bridge::Object payload) const {
  if (auto sink = plugin_.lock()) sink->emitIfCurrent(*this, name, std::move(payload));
}

void SshSession::emitStatus(bridge::Object payload) const { emit("status", std::move(payload)); }

}  // namespace velnor::plugins
