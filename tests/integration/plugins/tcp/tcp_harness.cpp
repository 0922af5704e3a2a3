#include "tests/integration/plugins/tcp/tcp_harness.h"

#include <stdexcept>

namespace velnor::testing {

std::string Entry::text() const {
  if (isEvent) return "event " + name + " " + bridge::json::serialize(data);
  if (resolved) return "resolve " + name + " " + bridge::json::serialize(data);
  return "reject " + name + " \"" + message + "\"";
}

void Timeline::add(Entry entry) {
  {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  changed_.notify_all();
}

std::optional<std::size_t> Timeline::waitFor(const Match& match, std::chrono::milliseconds timeout, std::size_t from) {
  std::unique_lock lock(mutex_);
  std::optional<std::size_t> found;
  changed_.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < entries_.size(); ++i) {
      if (match(entries_[i])) {
        found = i;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool Timeline::waitUntil(const std::function<bool(const std::vector<Entry>&)>& done,
                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done(entries_); });
}

Entry Timeline::at(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return entries_.at(index);
}

std::vector<Entry> Timeline::snapshot() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::string Timeline::dump() const {
  std::string out;
  for (const auto& e : snapshot()) out += e.text() + "\n";
  return out;
}

namespace {
std::string field(const bridge::Object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}
}  // namespace

Timeline::Match answerOf(std::string tag) {
  return [tag = std::move(tag)](const Entry& e) { return !e.isEvent && e.name == tag; };
}

Timeline::Match eventOf(std::string event, std::string sessionId) {
  return [event = std::move(event), id = std::move(sessionId)](const Entry& e) {
    return e.isEvent && e.name == event && field(e.data, "sessionId") == id;
  };
}

Timeline::Match statusOf(std::string sessionId, std::string state, std::optional<std::string> code) {
  return [id = std::move(sessionId), state = std::move(state), code = std::move(code)](const Entry& e) {
    return e.isEvent && e.name == "tcpStatus" && field(e.data, "sessionId") == id && field(e.data, "state") == state &&
           (!code || field(e.data, "code") == *code);
  };
}

TcpHarness::TcpHarness() {
  bridge::PluginContext context;
  context.emit = [this](std::string_view jsName, std::string_view event, bridge::Object payload) {
    if (jsName != "Tcp") throw std::logic_error("event from an unexpected plugin");
    timeline_.add(Entry{true, std::string(event), std::move(payload), false, {}});
  };
  context.dispatcher = &dispatcher_;
  plugin_ = std::make_shared<plugins::TcpPlugin>(std::move(context));
}

TcpHarness::~TcpHarness() {
  plugin_->unload();
  plugin_.reset();
  dispatcher_.stop();
}

void TcpHarness::call(const std::string& method, bridge::Object options, const std::string& tag) {
  auto call = std::make_shared<bridge::PluginCall>(method, std::move(options), [this, tag](bridge::CallAnswer a) {
    timeline_.add(Entry{false, tag, std::move(a.data), a.resolved, std::move(a.message)});
  });
  for (const auto& m : plugin_->pluginMethods()) {
    if (m.name == method) return m.invoke(call);
  }
  throw std::logic_error("no such method: " + method);
}

Entry TcpHarness::callAndWait(const std::string& method, bridge::Object options) {
  const std::string tag = method + "#" + std::to_string(nextTag_++);
  call(method, std::move(options), tag);
  auto at = timeline_.waitFor(answerOf(tag));
  if (!at) throw std::runtime_error("no answer to " + tag + "\n" + timeline_.dump());
  return timeline_.at(*at);
}

}  // namespace velnor::testing
