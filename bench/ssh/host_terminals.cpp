/*
 * Runs many terminals over one link to a host and measures when their output and answers arrive.
 * Callers send call frames as JSON text, while a single reader thread receives frames, stamps them
 * and updates the state under the mutex. Two condition variables wake the waiters: one for
 * terminal output and status, the other for answers to calls. To time an echo, call expect, then
 * write, then awaitExpected.
 */
#include "bench/ssh/host_terminals.h"

#include <algorithm>
#include <string_view>

#include "bridge/json.h"
#include "platform/base64.h"

namespace velnor::bench {

namespace json = boost::json;

namespace {

// Bytes taken from the start of a chunk for matching across a chunk border, and kept from the end
// of a longer one.
constexpr std::size_t kWindow = 256;

// The text of a string member `"key":"…"` after `from` (no escapes expected), or nullopt.
std::optional<std::string_view> member(std::string_view frame, std::string_view key, std::size_t from) {
  // The opening quote of the value is part of the pattern, so a search for "data" passes over a
  // "data" member that holds an object.
  const std::string quoted = "\"" + std::string(key) + "\":\"";
  const auto at = frame.find(quoted, from);
  if (at == std::string_view::npos) return std::nullopt;
  const auto begin = at + quoted.size();
  const auto end = frame.find('"', begin);
  if (end == std::string_view::npos) return std::nullopt;
  return frame.substr(begin, end - begin);
}

}  // namespace

HostTerminals::HostTerminals(std::unique_ptr<FrameLink> link) : link_(std::move(link)) {
  // Started in the body, when all members are initialised, since the reader uses them at once.
  reader_ = std::thread([this] { read(); });
}

HostTerminals::~HostTerminals() {
  link_->close();  // ends the host, which ends the reader
  reader_.join();
}

void HostTerminals::connect(const std::string& id, const std::string& optionsJson) {
  std::int64_t callId = 0;
  {
    std::lock_guard lock(mutex_);
    // Resets the terminal before the call goes out; done later, it could wipe a status the reader
    // has already stored.
    terminals_[id] = Terminal{};
    callId = ++nextId_;
  }
  // `optionsJson` is spliced in as it is: one or more members without the outer braces. `id` is
  // not escaped either, so it must hold nothing that JSON would escape.
  link_->send(R"({"type":"call","id":)" + std::to_string(callId) +
              R"(,"plugin":"Ssh","method":"connect","options":{"sessionId":")" + id + "\"," + optionsJson + "}}");
}

// Built as a page's JSON.stringify would give it; only the text needs escaping.
void HostTerminals::write(const std::string& id, const std::string& text) {
  std::int64_t callId = 0;
  {
    std::lock_guard lock(mutex_);
    callId = ++nextId_;
  }
  // serialize adds the surrounding quotes along with the escapes, so none are written around the
  // text here.
  link_->send(R"({"type":"call","id":)" + std::to_string(callId) +
              R"(,"plugin":"Ssh","method":"write","options":{"sessionId":")" + id + R"(","data":)" +
              json::serialize(json::string(text)) + "}}");
}

void HostTerminals::disconnect(const std::string& id) {
  std::int64_t callId = 0;
  {
    std::lock_guard lock(mutex_);
    callId = ++nextId_;
  }
  link_->send(R"({"type":"call","id":)" + std::to_string(callId) +
              R"(,"plugin":"Ssh","method":"disconnect","options":{"sessionId":")" + id + "\"}}");
}

std::optional<std::string> HostTerminals::nextStatus(const std::string& id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  auto& t = terminal(id);
  // Statuses queue up in order of arrival and each call takes one, so a status that came before
  // the call is returned without waiting.
  if (!changed_.wait_for(lock, timeout, [&] { return !t.statuses.empty(); })) return std::nullopt;
  std::string s = std::move(t.statuses.front());
  t.statuses.pop_front();
  return s;
}

// Has to come before the write that causes the output, because output arriving while no needle is
// set is counted but not kept. Clearing the window stops older output from matching.
void HostTerminals::expect(const std::string& id, const std::string& needle) {
  std::lock_guard lock(mutex_);
  auto& t = terminal(id);
  t.needle = needle;
  t.window.clear();
  t.found.reset();
}

std::optional<HostTerminals::Clock::time_point> HostTerminals::awaitExpected(const std::string& id,
                                                                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  auto& t = terminal(id);
  if (!changed_.wait_for(lock, timeout, [&] { return t.found.has_value(); })) return std::nullopt;
  // This is the time the reader noted when the chunk came, so the delay in waking this thread is
  // not part of the measurement.
  return t.found;
}

std::uint64_t HostTerminals::bytes(const std::string& id) {
  std::lock_guard lock(mutex_);
  return terminal(id).bytes;
}

// Times a round trip that involves no terminal: the write names a session that does not exist, so
// what remains is the way to the host and back.
std::optional<HostTerminals::Clock::duration> HostTerminals::idleCall(std::chrono::milliseconds timeout) {
  std::int64_t callId = 0;
  {
    std::lock_guard lock(mutex_);
    callId = ++nextId_;
  }
  // Taken after the lock is released, which leaves waiting for the mutex out of the result.
  const auto start = Clock::now();
  link_->send(R"({"type":"call","id":)" + std::to_string(callId) +
              R"(,"plugin":"Ssh","method":"write","options":{"sessionId":"no-such-session","data":"k"}})");
  std::unique_lock lock(mutex_);
  if (!answerCv_.wait_for(lock, timeout, [&] { return answered_ >= callId; })) return std::nullopt;
  return answeredAt_ - start;
}

int HostTerminals::ended() {
  std::lock_guard lock(mutex_);
  return ended_;
}

// Call with the mutex held. An unknown id gets a fresh entry, so waiting on a terminal before its
// connect is possible.
HostTerminals::Terminal& HostTerminals::terminal(const std::string& id) { return terminals_[id]; }

// Sorts frames by their leading text so that the frequent ones, terminal data and answers, are
// handled without a JSON parse. Only the remaining events are parsed, and of those only "status"
// is used.
void HostTerminals::read() {
  constexpr std::string_view kResolve = R"({"type":"resolve","id":)";
  constexpr std::string_view kTermData = R"({"type":"event","plugin":"Ssh","event":"termData","data":{)";
  while (auto text = link_->receive()) {
    const std::string_view frame = *text;
    if (frame.starts_with(kTermData)) {
      const auto id = member(frame, "sessionId", kTermData.size());
      const auto data = member(frame, "data", kTermData.size());
      if (id && data) {
        auto bytes = platform::base64DecodeStrict(*data);
        if (bytes) output(std::string(*id), {reinterpret_cast<const char*>(bytes->data()), bytes->size()});
        continue;
      }
    }
    if (frame.starts_with(kResolve)) {
      // Noted before the lock, so contention with the waiting threads does not lengthen the
      // measured time.
      const auto now = Clock::now();
      std::int64_t id = 0;
      // Reads the digits up to the first other character: for "42," the id goes from 4 to 4 * 10 +
      // 2 = 42.
      for (std::size_t i = kResolve.size(); i < frame.size() && frame[i] >= '0' && frame[i] <= '9'; ++i)
        id = id * 10 + (frame[i] - '0');
      {
        std::lock_guard lock(mutex_);
        // Keeps the highest id seen, so an answer that arrives out of order does not move it back.
        answered_ = std::max(answered_, id);
        answeredAt_ = now;
      }
      // Apart from output: a key's answer must not wake the thread that waits for its echo.
      answerCv_.notify_all();
      continue;
    }
    if (!frame.starts_with(R"({"type":"event")")) continue;
    json::value v = json::parse(frame);
    const auto& f = v.as_object();
    if (f.at("event").as_string() != "status") continue;
    const auto& d = f.at("data").as_object();
    std::string state(d.at("state").as_string());
    // Builds one line such as "disconnected/disconnected-by-user", followed by the message in
    // brackets when there is one.
    if (const auto* code = d.if_contains("code")) state += "/" + std::string(code->as_string());
    if (const auto* message = d.if_contains("message")) state += " (" + std::string(message->as_string()) + ")";
    status(std::string(d.at("sessionId").as_string()), std::move(state));
  }
  // The link has ended. Each known terminal gets a last entry behind its queued statuses, so a
  // thread in nextStatus returns instead of waiting out its timeout.
  std::lock_guard lock(mutex_);
  for (auto& [id, t] : terminals_) t.statuses.emplace_back("link closed");
  changed_.notify_all();
}

void HostTerminals::output(const std::string& id, std::string_view bytes) {
  // The arrival time is taken first, before the lock and the search can add to it.
  const auto now = Clock::now();
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    auto& t = terminal(id);
    t.bytes += bytes.size();
    // Once the needle is found the search stops, and the first hit's time stays until the next
    // expect.
    if (t.needle.empty() || t.found) return;
    // Only the tail of the window can complete a needle together with this chunk.
    if (t.window.size() > t.needle.size()) t.window.erase(0, t.window.size() - t.needle.size());
    t.window.append(bytes.substr(0, std::min(bytes.size(), kWindow)));
    // The window finds a needle split across chunks, such as "soak-" at the end of one and "42" at
    // the start of the next; the second search finds one deep inside a long chunk.
    if (t.window.find(t.needle) != std::string::npos || bytes.find(t.needle) != std::string_view::npos) {
      t.found = now;
      found = true;
    } else if (bytes.size() > kWindow) {
      // Only the start of a long chunk went into the window, so it is replaced by the chunk's last
      // 256 bytes, where a needle continuing in the next chunk would begin.
      t.window.assign(bytes.substr(bytes.size() - kWindow));
    }
  }
  // Waiters are woken only on a hit, so a flood of output does not keep waking them.
  if (found) changed_.notify_all();
}

void HostTerminals::status(const std::string& id, std::string state) {
  {
    std::lock_guard lock(mutex_);
    // Matches by prefix because a code or message may follow the state.
    if (state.starts_with("disconnected") || state.starts_with("error")) ++ended_;
    terminal(id).statuses.push_back(std::move(state));
  }
  changed_.notify_all();
}

}  // namespace velnor::bench
