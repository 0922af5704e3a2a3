#pragma once
// Terminal sessions of a running host's Ssh plugin, driven as a page drives them: connect and
// write calls go out as frames, status and termData events come back (termData decoded).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bench/tcp/bridge_links.h"

namespace velnor::bench {

// Thread safety: any thread; events are handled on the object's own reader thread.
class HostTerminals {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HostTerminals(std::unique_ptr<FrameLink> link);
  ~HostTerminals();
  HostTerminals(const HostTerminals&) = delete;
  HostTerminals& operator=(const HostTerminals&) = delete;

  FrameLink& link() { return *link_; }
  // Sends Ssh.connect for `id` with `options` (a JSON object's members, without sessionId).
  void connect(const std::string& id, const std::string& optionsJson);
  void write(const std::string& id, const std::string& text);
  void disconnect(const std::string& id);

  // Waits for the session's next status event; "state/code", or nullopt after `timeout`.
  std::optional<std::string> nextStatus(const std::string& id, std::chrono::milliseconds timeout);
  // From now on, the session's output is searched for `needle` (text decoded, across chunks).
  void expect(const std::string& id, const std::string& needle);
  // When the awaited needle arrived (taken on the reader thread), or nullopt after `timeout`.
  std::optional<Clock::time_point> awaitExpected(const std::string& id, std::chrono::milliseconds timeout);
  // Output bytes received by the session so far.
  std::uint64_t bytes(const std::string& id);
  // One Ssh.write for a session that does not exist, timed until its answer arrives (taken on the
  // reader thread): the bridge's own round trip, nothing of a session in it.
  std::optional<Clock::duration> idleCall(std::chrono::milliseconds timeout);
  // Final statuses ("disconnected"/"error") seen, over all sessions.
  int ended();

 private:
  struct Terminal {
    std::deque<std::string> statuses;
    std::string needle;
    std::string window;  // the last output, enough to find a needle cut between chunks
    std::optional<Clock::time_point> found;
    std::uint64_t bytes = 0;
  };
  void read();
  void output(const std::string& id, std::string_view bytes);
  void status(const std::string& id, std::string state);
  Terminal& terminal(const std::string& id);  // under mutex_

  std::unique_ptr<FrameLink> link_;
  std::mutex mutex_;                  // guards terminals_, ended_, nextId_, answered_, answeredAt_
  std::condition_variable changed_;   // statuses, output
  std::condition_variable answerCv_;  // answers
  std::map<std::string, Terminal, std::less<>> terminals_;
  int ended_ = 0;
  std::int64_t nextId_ = 0;
  std::int64_t answered_ = 0;  // the latest call id answered
  Clock::time_point answeredAt_;
  std::thread reader_;
};

}  // namespace velnor::bench
