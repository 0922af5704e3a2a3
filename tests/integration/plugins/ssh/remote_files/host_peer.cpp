/*
 * Runs a host process for a test and turns its output into an event queue. The bridge hands each
 * frame to take(), which queues the events under mutex_ and wakes waiters. Calls go the other way:
 * send() yields an id and answer() waits for the frame with that id, so answers never enter the
 * queue. Once the output ends, ended_ stops further waiting.
 */
#include "tests/integration/plugins/ssh/remote_files/host_peer.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace velnor::testing {

HostPeer::HostPeer(std::vector<std::string> wrapper) {
  char tmpl[] = "/tmp/velnor-peer-XXXXXX";
  // mkdtemp writes the final name over the X's, so tmpl has to be a writable array.
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dataDir_ = tmpl;
  bridge_ = std::make_unique<StdioBridge>(StdioBridgeOptions{
      dataDir_, std::move(wrapper), [this](json::object& frame, Clock::time_point at) { take(frame, at); },
      [this] {
        // Set under the lock, so a waiter cannot miss the change between testing its predicate and
        // going to sleep.
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
      }});
  std::filesystem::create_directories(downloads());
}

HostPeer::~HostPeer() {
  // The bridge goes before the folder it was given; the error_code overload keeps a failed removal
  // from throwing out of the destructor.
  bridge_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dataDir_, ec);
}

void HostPeer::take(json::object& frame, Clock::time_point at) {
  const auto* type = frame.if_contains("type");
  if (type == nullptr || *type != "event") return;
  {
    std::lock_guard lock(mutex_);
    events_.push_back(Event{std::string(frame.at("event").as_string()), frame.at("data").as_object(), at});
  }
  changed_.notify_all();
}

std::optional<json::object> HostPeer::call(std::string_view method, json::object options,
                                           std::chrono::milliseconds limit) {
  return answer(send(method, std::move(options)), limit);
}

std::optional<HostPeer::Event> HostPeer::takeEvent(const std::function<bool(const Event&)>& match,
                                                   std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<Event> found;
  // The predicate runs before any waiting, so a limit of 0 still finds a queued event. It holds
  // mutex_, so match must not call back into the queue's methods.
  changed_.wait_for(lock, limit, [&] {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (match(*it)) {
        found = std::move(*it);
        events_.erase(it);
        return true;
      }
    }
    // Tested only after the scan: events queued before the end can still be taken, and without a
    // match the result is empty at once.
    return ended_;
  });
  return found;
}

std::optional<HostPeer::Event> HostPeer::takeEvent(std::string_view name, std::string_view key, std::string_view value,
                                                   std::chrono::milliseconds limit) {
  return takeEvent(
      [&](const Event& e) {
        const auto* field = e.data.if_contains(key);
        // Only strings match: a numeric 5 does not equal "5".
        return e.name == name && field != nullptr && field->is_string() && field->get_string() == value;
      },
      limit);
}

std::vector<HostPeer::Event> HostPeer::eventsWith(std::string_view key, std::string_view value) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> list;
  for (const auto& e : events_) {
    const auto* field = e.data.if_contains(key);
    if (field != nullptr && field->is_string() && field->get_string() == value) list.push_back(e);
  }
  return list;
}

void HostPeer::clearEvents() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::string HostPeer::connect(const std::string& host, int port, const std::string& user, const std::string& password,
                              const std::string& sessionId) {
  auto answer = call("connect", json::object{{"sessionId", sessionId},
                                             {"host", host},
                                             {"port", port},
                                             {"username", user},
                                             {"authType", "password"},
                                             {"password", password}});
  if (!resolved(answer)) throw std::runtime_error("connect: " + rejectText(answer));
  // Each status is consumed, so "connecting" then "ready" takes two rounds, each with its own 30 s
  // limit.
  for (;;) {
    auto status = takeEvent("status", "sessionId", sessionId);
    if (!status) throw std::runtime_error("connect: no status event");
    const auto& state = status->data.at("state");
    if (state == "ready") return sessionId;
    if (state != "connecting") throw std::runtime_error("connect: " + json::serialize(status->data));
  }
}

}  // namespace velnor::testing
