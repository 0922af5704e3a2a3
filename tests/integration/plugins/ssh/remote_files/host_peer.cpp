#include "tests/integration/plugins/ssh/remote_files/host_peer.h"

#include <signal.h>
#include <unistd.h>

#include <stdexcept>

namespace velnor::testing {

HostPeer::HostPeer() {
  char tmpl[] = "/tmp/velnor-peer-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dataDir_ = tmpl;
  process_ = std::make_unique<HostProcess>(std::vector<std::string>{std::string(VELNOR_BINARY_DIR) + "/host/velnor",
                                                                    "--stdio", "--data-dir", dataDir_.string()});
  reader_ = std::thread([this] { readLoop(); });
  std::filesystem::create_directories(downloads());
}

HostPeer::~HostPeer() {
  // The reader uses the process until its output ends: stop the host first, then let go.
  process_->closeInput();
  ::kill(process_->pid(), SIGTERM);
  if (reader_.joinable()) reader_.join();
  process_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dataDir_, ec);
}

void HostPeer::endInput() { process_->closeInput(); }

bool HostPeer::waitOutputEnd(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return ended_; });
}

void HostPeer::readLoop() {
  for (;;) {
    auto line = process_->readLine();
    if (!line) break;
    json::value value;
    try {
      value = json::parse(*line);
    } catch (const std::exception&) {
      continue;
    }
    if (!value.is_object()) continue;
    auto& frame = value.as_object();
    const auto now = Clock::now();
    {
      std::lock_guard lock(mutex_);
      const auto& type = frame.at("type");
      if (type == "resolve" || type == "reject") {
        answers_[static_cast<int>(frame.at("id").to_number<std::int64_t>())] = frame;
      } else if (type == "event") {
        events_.push_back(Event{std::string(frame.at("event").as_string()), frame.at("data").as_object(), now});
      }
    }
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

int HostPeer::sendTo(std::string_view plugin, std::string_view method, json::object options) {
  int id = 0;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
  }
  json::object frame{{"type", "call"}, {"id", id}, {"plugin", plugin}, {"method", method}, {"options", options}};
  process_->writeLine(json::serialize(frame));
  return id;
}

std::optional<json::object> HostPeer::answer(int id, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return ended_ || answers_.count(id) != 0; })) return std::nullopt;
  auto it = answers_.find(id);
  if (it == answers_.end()) return std::nullopt;
  auto frame = std::move(it->second);
  answers_.erase(it);
  return frame;
}

std::optional<json::object> HostPeer::call(std::string_view method, json::object options,
                                           std::chrono::milliseconds limit) {
  return answer(send(method, std::move(options)), limit);
}

std::optional<HostPeer::Event> HostPeer::takeEvent(const std::function<bool(const Event&)>& match,
                                                   std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<Event> found;
  changed_.wait_for(lock, limit, [&] {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (match(*it)) {
        found = std::move(*it);
        events_.erase(it);
        return true;
      }
    }
    return ended_;
  });
  return found;
}

std::optional<HostPeer::Event> HostPeer::takeEvent(std::string_view name, std::string_view key, std::string_view value,
                                                   std::chrono::milliseconds limit) {
  return takeEvent(
      [&](const Event& e) {
        const auto* field = e.data.if_contains(key);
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
  for (;;) {
    auto status = takeEvent("status", "sessionId", sessionId);
    if (!status) throw std::runtime_error("connect: no status event");
    const auto& state = status->data.at("state");
    if (state == "ready") return sessionId;
    if (state != "connecting") throw std::runtime_error("connect: " + json::serialize(status->data));
  }
}

}  // namespace velnor::testing
