#pragma once
// OpenSSH's client as the reference: `ssh -tt` with its terminal on pipes (or on a loopback TCP
// connection, the page link's floor), read on the calling thread as a terminal emulator would.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "tests/fixtures/child_process.h"

namespace velnor::bench {

// Thread safety: one thread, except that write() may run beside the reads on another.
class OpenSshShell {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Link { pipes, tcp };

  // Runs `ssh -F config -tt ARGS...` with its standard input and output on `link`. Throws
  // std::runtime_error when it cannot be started.
  OpenSshShell(const std::string& config, const std::vector<std::string>& args, Link link = Link::pipes);
  ~OpenSshShell();
  OpenSshShell(const OpenSshShell&) = delete;
  OpenSshShell& operator=(const OpenSshShell&) = delete;

  bool write(const std::string& text);
  // Reads until `needle` has arrived; when it did, or nullopt at the end of the output or after
  // `timeout`.
  std::optional<Clock::time_point> readUntil(const std::string& needle, std::chrono::milliseconds timeout);
  // Reads until at least one byte has arrived; when it did.
  std::optional<Clock::time_point> readSome(std::chrono::milliseconds timeout);
  std::uint64_t bytes() const { return bytes_; }
  pid_t pid() const { return process_.pid(); }

 private:
  platform::UniqueFd toSsh_;
  platform::UniqueFd fromSsh_;
  testing::ChildProcess process_;
  std::uint64_t bytes_ = 0;
  std::vector<char> buffer_ = std::vector<char>(256u * 1024u);
};

}  // namespace velnor::bench
