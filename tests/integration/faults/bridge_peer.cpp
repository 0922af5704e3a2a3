/*
 * Turns the event frames of a StdioBridge into records kept per session and per transfer, and lets
 * test threads wait for them. Frames enter through take(), which files them under mutex_ and
 * notifies changed_; the waiting methods sleep on changed_ and recheck their own condition at each
 * wake. When the host's output ends, ended_ is set, which cuts short the waits that look at it.
 * figuresOf() stands apart and reads a process's figures from /proc.
 */
#include "tests/integration/faults/bridge_peer.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "platform/base64.h"
#include "tests/fixtures/ssh_servers.h"

namespace fs = std::filesystem;

namespace velnor::testing {

namespace {

std::string stringAt(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// strtol skips the blanks after the colon and stops at the unit, so "VmRSS:   1234 kB" gives 1234.
// A missing field gives 0.
long statusField(const std::string& status, const std::string& name) {
  const auto at = status.find(name + ":");
  return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + name.size() + 1, nullptr, 10);
}

// An error ends the count without throwing, as the process may exit while its folder is being
// read.
int entries(const fs::path& dir) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

}  // namespace

ProcessFigures figuresOf(pid_t pid) {
  ProcessFigures f;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  const std::string status = readText(proc / "status");
  if (status.empty()) return f;
  f.threads = static_cast<int>(statusField(status, "Threads"));
  f.rssKb = statusField(status, "VmRSS");
  f.peakRssKb = statusField(status, "VmHWM");
  f.fds = entries(proc / "fd");
  const std::string stat = readText(proc / "stat");
  // The command name stands in parentheses and may itself hold spaces or ")", so fields are
  // counted from the last ")". Skipping two characters makes field 3, the state, the first one
  // read.
  const auto close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    // Fields 14 and 15 are user and system time in clock ticks: at 100 ticks a second, 250 and 50
    // give 3.0 seconds.
    f.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return f;
}

BridgePeer::BridgePeer(BridgePeerOptions options) : options_(std::move(options)) {
  // The callbacks may run before bridge_ is assigned, so they must not use it.
  bridge_ = std::make_unique<StdioBridge>(StdioBridgeOptions{
      options_.dataDir, options_.wrapper, [this](json::object& frame, Clock::time_point at) { take(frame, at); },
      [this] {
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
      }});
}

BridgePeer::~BridgePeer() = default;

void BridgePeer::kill() {
  signal(SIGKILL);
  awaitEnd(std::chrono::seconds(10));
}

// Frames that are not events are ignored here; answers are fetched through the bridge. An event
// must carry a "data" object, otherwise at() or as_object() throws.
void BridgePeer::take(json::object& frame, Clock::time_point now) {
  if (stringAt(frame, "type") != "event") return;
  const std::string event = stringAt(frame, "event");
  auto& data = frame.at("data").as_object();
  if (event == "termData") {
    const std::string session = stringAt(data, "sessionId");
    auto bytes = platform::base64DecodeStrict(stringAt(data, "data"));
    if (!bytes) return;
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // Called without mutex_ held, so the callback may use this object's locking methods. The bytes
    // are then not kept, and output() stays empty.
    if (options_.onOutput) {
      options_.onOutput(session, text);
      return;
    }
    std::lock_guard lock(mutex_);
    output_[session].append(text);
    changed_.notify_all();
    return;
  }
  std::lock_guard lock(mutex_);
  if (event == "status") {
    const std::string session = stringAt(data, "sessionId");
    const std::string state = stringAt(data, "state");
    // Only the first final status is kept, with its time: after "ready", "error", "disconnected",
    // finals_ holds "error" while statuses_ holds all three.
    if (state != "connecting" && state != "ready" && finals_.count(session) == 0) finals_[session] = {data, now};
    statuses_[session].push_back(data);
  } else if (event == "sftpDone") {
    // Repeats are kept too, so that sftpDoneCount() can show a transfer that reported its end
    // twice.
    dones_[stringAt(data, "transferId")].push_back({data, now});
  } else if (event == "sftpProgress") {
    const auto* t = data.if_contains("transferred");
    if (t != nullptr && t->is_number()) transferred_[stringAt(data, "transferId")] = t->to_number<double>();
  } else if (event == "network") {
    ++network_;
  }
  changed_.notify_all();
}

std::optional<json::object> BridgePeer::call(std::string_view method, json::object options,
                                             std::chrono::milliseconds limit) {
  return answer(send(method, std::move(options)), limit);
}

std::vector<json::object> BridgePeer::statuses(const std::string& sessionId) const {
  std::lock_guard lock(mutex_);
  auto it = statuses_.find(sessionId);
  return it == statuses_.end() ? std::vector<json::object>{} : it->second;
}

bool BridgePeer::awaitState(const std::string& sessionId, std::string_view state, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The whole history is searched, so a state that has already passed still counts. A final status
  // or the host's end also stops the wait, so the second search, still under the lock, decides the
  // result: waiting for "ready" returns false at once when "error" comes.
  return changed_.wait_for(lock, limit, [&] {
    for (const auto& s : statuses_[sessionId]) {
      if (stringAt(s, "state") == state) return true;
    }
    return ended_ || finals_.count(sessionId) != 0;
  }) && [&] {
    for (const auto& s : statuses_[sessionId]) {
      if (stringAt(s, "state") == state) return true;
    }
    return false;
  }();
}

std::optional<BridgePeer::Done> BridgePeer::finalStatus(const std::string& sessionId, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The condition is checked before sleeping, so a limit of 0 ms works as a poll.
  if (!changed_.wait_for(lock, limit, [&] { return ended_ || finals_.count(sessionId) != 0; })) return std::nullopt;
  auto it = finals_.find(sessionId);
  if (it == finals_.end()) return std::nullopt;
  return it->second;
}

std::optional<BridgePeer::Done> BridgePeer::sftpDone(const std::string& transferId, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return ended_ || !dones_[transferId].empty(); })) return std::nullopt;
  const auto& list = dones_[transferId];
  if (list.empty()) return std::nullopt;
  return list.front();
}

int BridgePeer::sftpDoneCount(const std::string& transferId) const {
  std::lock_guard lock(mutex_);
  auto it = dones_.find(transferId);
  return it == dones_.end() ? 0 : static_cast<int>(it->second.size());
}

double BridgePeer::transferred(const std::string& transferId) const {
  std::lock_guard lock(mutex_);
  auto it = transferred_.find(transferId);
  return it == transferred_.end() ? 0 : it->second;
}

bool BridgePeer::awaitTransferred(const std::string& transferId, double bytes, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // A finished transfer also ends the wait, so the byte count is compared again: one that fails at
  // 5 MB while 12 MB is awaited returns false without using up the limit.
  return changed_.wait_for(lock, limit, [&] {
    return ended_ || transferred_[transferId] >= bytes || !dones_[transferId].empty();
  }) && transferred_[transferId] >= bytes;
}

std::string BridgePeer::output(const std::string& sessionId) const {
  std::lock_guard lock(mutex_);
  auto it = output_.find(sessionId);
  return it == output_.end() ? std::string() : it->second;
}

bool BridgePeer::awaitOutput(const std::string& sessionId, std::string_view needle, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Searches all output kept so far, so a needle split over two frames is still found.
  return changed_.wait_for(lock, limit, [&] { return output_[sessionId].find(needle) != std::string::npos; });
}

int BridgePeer::networkEvents() const {
  std::lock_guard lock(mutex_);
  return network_;
}

std::optional<std::string> BridgePeer::connect(const std::string& sessionId, json::object options,
                                               std::chrono::milliseconds limit) {
  options["sessionId"] = sessionId;
  auto answered = call("connect", std::move(options), limit);
  // A "resolve" only answers the call; readiness arrives later as a status event. The limit
  // applies to each of the two waits, so 20 s can become nearly 40 s in total.
  if (!answered || answered->at("type") != "resolve")
    return "connect: " + (answered ? json::serialize(*answered) : std::string("no answer"));
  if (awaitState(sessionId, "ready", limit)) return std::nullopt;
  // Polls for a final status to report as the reason; without one, the text says only that "ready"
  // did not come.
  auto last = finalStatus(sessionId, std::chrono::milliseconds(0));
  return "connect: " + (last ? json::serialize(last->data) : std::string("not ready in time"));
}

}  // namespace velnor::testing
