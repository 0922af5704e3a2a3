#pragma once
// The velnor binary serving a page, as a child process in a data folder the test names.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/fixtures/host_process.h"
#include "tests/integration/host/host_harness.h"

namespace velnor::host::testing {

// The path of the built velnor binary.
std::string velnorBinary();

// Thread safety: one thread.
class ServedHost {
 public:
  // Starts `velnor --data-dir DIR --no-browser ARGS...` (after `prefix`, e.g. an env call;
  // without --no-browser when `browser`) and waits for its serving line; throws when none comes.
  explicit ServedHost(const std::filesystem::path& dataDir, const std::vector<std::string>& args = {},
                      const std::vector<std::string>& prefix = {}, bool browser = false);

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return process_->pid(); }

  // The page's bridge, with the printed token and the served origin.
  std::unique_ptr<WsClient> openPage() const;
  // SIGTERM; the exit status.
  int stop();

 private:
  std::unique_ptr<velnor::testing::HostProcess> process_;
  std::uint16_t port_ = 0;
  std::string token_;
};

// Runs `velnor ARGS...` to its end; its exit status.
int runVelnor(const std::vector<std::string>& args);

// Waits until `done` holds, up to `limit`; whether it held.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace velnor::host::testing
