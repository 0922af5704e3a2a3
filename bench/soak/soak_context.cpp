/*
 * Gives the soak's rounds their shared helpers: connecting a session, following its status events
 * to the end, collecting terminal output and filing problems. connectReady consumes a session's
 * events up to "ready", and finalStatus and expectEnd then consume the rest, so they have to be
 * called in that order for one session. Failures turn into entries in the problem list, which is
 * the one member guarded by the mutex.
 */
#include "bench/soak/soak_context.h"

#include "platform/base64.h"
#include "tests/fixtures/ssh_servers.h"

namespace velnor::bench {

using Clock = std::chrono::steady_clock;

SoakContext::SoakContext(HostPeer& host, SoakPorts ports, std::filesystem::path remote)
    : host_(host), ports_(ports), remote_(std::move(remote)) {}

void SoakContext::problem(int round, const std::string& what) {
  std::lock_guard lock(mutex_);
  problems_.push_back("round " + std::to_string(round) + ": " + what);
}

std::vector<std::string> SoakContext::takeProblems() {
  std::lock_guard lock(mutex_);
  return std::exchange(problems_, {});
}

json::object SoakContext::endpoint(const std::string& sessionId) const {
  const auto& account = testing::testAccount();
  return json::object{{"sessionId", sessionId},   {"host", "127.0.0.1"},    {"port", ports_.sshd},
                      {"username", account.user}, {"authType", "password"}, {"password", account.password},
                      {"readyTimeoutMs", 20000}};
}

// An accepted connect call is only the first half, because the login's outcome comes as status
// events. "connecting" is skipped, and a state other than "ready" is filed with its full data.
bool SoakContext::connectReady(int round, const json::object& options) {
  const std::string id = textAt(options, "sessionId");
  if (!resolvedData(round, "connect " + id, host_.call("connect", options))) return false;
  for (;;) {
    auto status = host_.takeEvent("status", "sessionId", id);
    if (!status) {
      problem(round, id + ": no ready status");
      return false;
    }
    const std::string state = textAt(status->data, "state");
    if (state == "ready") return true;
    if (state != "connecting") {
      problem(round, id + ": " + json::serialize(status->data));
      return false;
    }
  }
}

std::optional<json::object> SoakContext::finalStatus(const std::string& sessionId, std::chrono::milliseconds limit) {
  // The deadline is fixed once, so skipped events do not extend it: with a limit of 30 s, a
  // "ready" after 4 s leaves about 26 s for the next wait.
  const auto until = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto status = host_.takeEvent("status", "sessionId", sessionId, left);
    if (!status) return std::nullopt;
    const std::string state = textAt(status->data, "state");
    // A state that is neither "connecting" nor "ready" counts as final, so an unfamiliar one is
    // returned too and left to the caller to judge.
    if (state != "connecting" && state != "ready") return status->data;
  }
}

void SoakContext::expectEnd(int round, const std::string& sessionId, std::string_view state, std::string_view code) {
  auto last = finalStatus(sessionId);
  if (!last) {
    problem(round, sessionId + ": no final status");
  } else if (textAt(*last, "state") != state || (!code.empty() && textAt(*last, "code") != code)) {
    problem(round,
            sessionId + ": ended " + json::serialize(*last) + ", not " + std::string(state) + "/" + std::string(code));
  }
}

bool SoakContext::awaitText(const std::string& sessionId, std::string& seen, std::string_view needle,
                            std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  // `seen` is searched before waiting, so text that came in with an earlier chunk is found at
  // once, and a needle split over two chunks matches after the append. For the same reason a
  // needle that already appeared earlier in the session matches immediately.
  while (seen.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    auto chunk = host_.takeEvent("termData", "sessionId", sessionId, left);
    if (!chunk) return false;
    const auto bytes = platform::base64DecodeStrict(textAt(chunk->data, "data"));
    if (bytes) seen.append(bytes->begin(), bytes->end());
  }
  return true;
}

std::optional<json::object> SoakContext::resolvedData(int round, std::string_view what,
                                                      const std::optional<json::object>& answer) {
  if (!testing::resolved(answer)) {
    problem(round, std::string(what) + ": " + testing::rejectText(answer));
    return std::nullopt;
  }
  const auto* data = answer->if_contains("data");
  // A resolved answer without an object in "data" gives an empty object, which keeps nullopt for
  // calls that did not resolve.
  return data != nullptr && data->is_object() ? data->as_object() : json::object{};
}

std::string textAt(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace velnor::bench
