/*
 * Turns a connect call's options into a session that is ready to run, and gives other threads
 * locked access to its changing state. create fills in the sizes, the timeout and the endpoint
 * chain before anyone else holds the session, so it writes those fields without the lock.
 * Afterwards the small accessors each lock mutex_ for a single read or write, so none of them may
 * be called with that lock already held. Events leave through emit, which hands them to the sink
 * for as long as it exists.
 */
#include "plugins/ssh/ssh_session.h"

#include <algorithm>
#include <limits>

#include "plugins/ssh/option_values.h"
#include "plugins/ssh/ssh_client_adapter.h"

namespace velnor::plugins {

namespace {

// Clamps while still 64 bits wide, so the narrowing cast cannot wrap as long as both bounds fit an
// int: 5000000000 columns become 2147483647, and 0 becomes 1.
int clampToInt(std::int64_t value, std::int64_t low, std::int64_t high) {
  return static_cast<int>(std::clamp(value, low, high));
}

}  // namespace

SshSession::SshSession(std::string id, std::weak_ptr<SshEventSink> plugin, std::shared_ptr<SessionConnector> connector)
    : id_(std::move(id)), plugin_(std::move(plugin)), connector_(std::move(connector)) {}

platform::Result<std::shared_ptr<SshSession>> SshSession::create(std::string id, std::weak_ptr<SshEventSink> plugin,
                                                                 const bridge::Object& options,
                                                                 std::shared_ptr<SessionConnector> connector,
                                                                 std::chrono::milliseconds sftpTimeout) {
  if (!connector) connector = std::make_shared<SshClientConnector>();
  // The constructor is private, so make_shared cannot reach it. An early error return below drops
  // this only owner and the half-built session with it.
  std::shared_ptr<SshSession> session(new SshSession(std::move(id), std::move(plugin), std::move(connector)));
  constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();
  session->attempt_ = truncatedNumber(options, "attempt").value_or(0);
  session->cols_ = clampToInt(truncatedNumber(options, "cols").value_or(kDefaultCols), 1, kIntMax);
  session->rows_ = clampToInt(truncatedNumber(options, "rows").value_or(kDefaultRows), 1, kIntMax);
  // A missing value gives 20000, while one out of range is moved to the nearer bound: 500 becomes
  // 3000.
  session->readyTimeoutMs_ = clampToInt(truncatedNumber(options, "readyTimeoutMs").value_or(kDefaultReadyTimeoutMs),
                                        kMinReadyTimeoutMs, kMaxReadyTimeoutMs);

  const auto* jump = options.if_contains("jump");
  // An absent or null jump means a direct connection, and an empty array ends up the same, with no
  // hops.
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
  // The target's index follows the last hop's: with two jump hosts the hops are 0 and 1 and the
  // target is 2.
  session->target_ = std::make_shared<Endpoint>(false, static_cast<int>(session->hops_.size()), std::nullopt, options);
  // Held weakly: a transfer still running once the session has gone finds it gone.
  std::weak_ptr<SshSession> weak = session;
  // The session owns files_, so a shared pointer captured in the link would keep the session alive
  // through its own member.
  SessionLink link{[weak]() -> platform::Result<std::shared_ptr<SessionClient>> {
                     if (auto self = weak.lock()) return self->readyClient();
                     return platform::Error{kSessionGoneText};
                   },
                   [weak] {
                     auto self = weak.lock();
                     // A session that no longer exists counts as retired.
                     return !self || self->retired();
                   }};
  session->files_ = std::make_shared<RemoteFiles>(std::move(link), session->plugin_, sftpTimeout);
  return session;
}

std::vector<std::shared_ptr<Endpoint>> SshSession::chain() const {
  auto endpoints = hops_;
  endpoints.push_back(target_);
  return endpoints;
}

Failure SshSession::cancellation() { return Failure{"Verbindungsaufbau abgebrochen.", std::nullopt}; }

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

// Reads both flags under one lock, so the answer reflects a single moment.
bool SshSession::retired() const {
  std::lock_guard lock(mutex_);
  return closedByUser_ || cancelled_;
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

void SshSession::setTask(std::shared_ptr<platform::TaskHandle> task) {
  std::lock_guard lock(mutex_);
  task_ = std::move(task);
}

std::shared_ptr<platform::TaskHandle> SshSession::task() const {
  std::lock_guard lock(mutex_);
  return task_;
}

std::shared_ptr<Endpoint> SshSession::connecting() const {
  std::lock_guard lock(mutex_);
  return connecting_;
}

// Returns a copy whose shared pointers keep the clients alive, so a caller can close or check them
// after the lock is released.
std::vector<std::shared_ptr<SessionClient>> SshSession::clients() const {
  std::lock_guard lock(mutex_);
  return clients_;
}

void SshSession::emit(std::string_view name, bridge::Object payload) const {
  if (auto sink = plugin_.lock()) sink->emitIfCurrent(*this, name, std::move(payload));
}

void SshSession::emitStatus(bridge::Object payload) const { emit("status", std::move(payload)); }

}  // namespace velnor::plugins
