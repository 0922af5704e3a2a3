#pragma once
// What the rounds of the soak share: the host as the web layer sees it, the sshd they talk to,
// the local and remote folders, and the problems they found. Each round's work (soak_work.h)
// checks what it gets and files a problem instead of stopping, so one slip does not end a
// long run.

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/integration/plugins/ssh/remote_files/host_peer.h"

namespace velnor::bench {

namespace json = boost::json;
using testing::HostPeer;

struct SoakPorts {
  int sshd = 0;
  int refused = 0;  // bound, never listening: every connect is refused
  int silent = 0;   // accepts and never says a word: an SSH handshake there never ends
  int echo = 0;     // sends back what it gets
};

// Thread safety: any thread (the rounds' parts run at once).
class SoakContext {
 public:
  SoakContext(HostPeer& host, SoakPorts ports, std::filesystem::path remote);

  HostPeer& host() { return host_; }
  const SoakPorts& ports() const { return ports_; }
  // A folder in the test account's home, owned by it, for the round's remote files.
  const std::filesystem::path& remote() const { return remote_; }
  // Local upload sources (made once, before the first round).
  std::filesystem::path sources() const { return host_.dataDir() / "sources"; }
  std::filesystem::path source(std::string_view name) const { return sources() / name; }

  // Files a problem of `round`; the rounds go on.
  void problem(int round, const std::string& what);
  // Every problem so far, taken out.
  std::vector<std::string> takeProblems();

  // The account's password endpoint on the sshd (the top level of a connect call).
  json::object endpoint(const std::string& sessionId) const;
  // Sends `connect` and waits for "ready"; the problem is filed otherwise.
  bool connectReady(int round, const json::object& options);
  // The session's status events until its final one; that one, or none after `limit`.
  std::optional<json::object> finalStatus(const std::string& sessionId,
                                          std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Checks the final status's state and code; files the problem otherwise.
  void expectEnd(int round, const std::string& sessionId, std::string_view state, std::string_view code);
  // Terminal output of the session (decoded termData, appended to `seen`) until `needle` shows.
  bool awaitText(const std::string& sessionId, std::string& seen, std::string_view needle,
                 std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The call's answer when it resolved; the problem is filed otherwise.
  std::optional<json::object> resolvedData(int round, std::string_view what, const std::optional<json::object>& answer);

 private:
  HostPeer& host_;
  SoakPorts ports_;
  std::filesystem::path remote_;
  std::mutex mutex_;  // guards problems_
  std::vector<std::string> problems_;
};

// The text of `key` in `o` ("" when missing or not a string).
std::string textAt(const json::object& o, std::string_view key);

}  // namespace velnor::bench
