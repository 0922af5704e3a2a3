#pragma once
// A `velnor --stdio` host seen from the web layer's side (stdio_bridge.h), for the fault matrix
// and the load runs: terminal output kept per session (or handed to a callback) and the final
// events indexed, so long runs do not pile events up.

#include <sys/types.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures/stdio_bridge.h"

namespace velnor::testing {

namespace json = boost::json;

// What /proc tells of a process: for baselines and load figures.
struct ProcessFigures {
  int threads = 0;
  int fds = 0;
  long rssKb = 0;
  long peakRssKb = 0;  // VmHWM
  double cpuSeconds = 0;
};
// Figures of `pid`; all zero when it is gone.
ProcessFigures figuresOf(pid_t pid);

struct BridgePeerOptions {
  std::filesystem::path dataDir;     // an existing folder; left in place
  std::vector<std::string> wrapper;  // run before the binary ("nsenter", "--net=...", "--")
  // Receives every session's terminal output instead of the kept buffer (on the reader thread).
  std::function<void(const std::string& sessionId, std::string_view bytes)> onOutput;
};

// Thread safety: any thread; onOutput runs on the reader thread.
class BridgePeer {
 public:
  using Clock = std::chrono::steady_clock;
  struct Done {
    json::object data;
    Clock::time_point at;
  };

  // Throws std::runtime_error when the host cannot start.
  explicit BridgePeer(BridgePeerOptions options);
  // Ends the input, SIGTERM, reaps.
  ~BridgePeer();
  BridgePeer(const BridgePeer&) = delete;
  BridgePeer& operator=(const BridgePeer&) = delete;

  pid_t pid() const { return bridge_->pid(); }
  const std::filesystem::path& dataDir() const { return options_.dataDir; }
  std::filesystem::path downloads() const { return options_.dataDir / "Documents" / "Downloads"; }

  int send(std::string_view method, json::object options) { return bridge_->send("Ssh", method, std::move(options)); }
  std::optional<json::object> answer(int id, std::chrono::milliseconds limit) { return bridge_->answer(id, limit); }
  std::optional<json::object> call(std::string_view method, json::object options,
                                   std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Every `status` of the session so far, in order.
  std::vector<json::object> statuses(const std::string& sessionId) const;
  // Waits for a status of the session with `state`; true when it came within `limit`.
  bool awaitState(const std::string& sessionId, std::string_view state, std::chrono::milliseconds limit);
  // The first status that is neither "connecting" nor "ready", with when it came.
  std::optional<Done> finalStatus(const std::string& sessionId, std::chrono::milliseconds limit);
  // The transfer's sftpDone events (the first, with when it came), waiting up to `limit` for one.
  std::optional<Done> sftpDone(const std::string& transferId, std::chrono::milliseconds limit);
  int sftpDoneCount(const std::string& transferId) const;
  // Bytes the transfer reported as transferred last (0 before any progress).
  double transferred(const std::string& transferId) const;
  bool awaitTransferred(const std::string& transferId, double bytes, std::chrono::milliseconds limit);
  // The session's terminal output so far (kept only without onOutput).
  std::string output(const std::string& sessionId) const;
  bool awaitOutput(const std::string& sessionId, std::string_view needle, std::chrono::milliseconds limit);
  int networkEvents() const;

  // Connects with a password and waits for "ready"; the failure text otherwise.
  std::optional<std::string> connect(const std::string& sessionId, json::object options,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The host ended its output (exited or was killed).
  bool awaitEnd(std::chrono::milliseconds limit) { return bridge_->awaitEnd(limit); }
  // SIGKILL, then waits for the output's end.
  void kill();
  // `sig` to the host while it has not been reaped.
  void signal(int sig) const { bridge_->signal(sig); }
  // Closes the input, as a page that goes away.
  void endInput() { bridge_->closeInput(); }
  // The host's exit status once it ended (-1 when killed).
  int exitStatus() { return bridge_->exitStatus(); }

 private:
  void take(json::object& frame, Clock::time_point at);

  BridgePeerOptions options_;
  mutable std::mutex mutex_;  // guards everything below but bridge_
  std::condition_variable changed_;
  std::map<std::string, std::vector<json::object>> statuses_;
  std::map<std::string, Done> finals_;
  std::map<std::string, std::vector<Done>> dones_;
  std::map<std::string, double> transferred_;
  std::map<std::string, std::string> output_;
  int network_ = 0;
  bool ended_ = false;
  std::unique_ptr<StdioBridge> bridge_;  // last: its reader uses the members above
};

}  // namespace velnor::testing
