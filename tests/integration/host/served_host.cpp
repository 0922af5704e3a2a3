/*
 * Runs the built velnor binary as a child process and gives tests the means to talk to it. The
 * constructor takes port and token from the first output line, and openPage() relies on both to
 * connect as the real page would. stop() and runVelnor() wait for the child to end and return its
 * exit status, while waitUntil() polls for effects that arrive later.
 */
#include "tests/integration/host/served_host.h"

#include <signal.h>

#include <stdexcept>
#include <thread>

namespace velnor::host::testing {

std::string velnorBinary() { return VELNOR_BINARY_DIR "/host/velnor"; }

ServedHost::ServedHost(const std::filesystem::path& dataDir, const std::vector<std::string>& args,
                       const std::vector<std::string>& prefix, bool browser) {
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {velnorBinary(), "--data-dir", dataDir.string()});
  if (!browser) argv.emplace_back("--no-browser");
  argv.insert(argv.end(), args.begin(), args.end());
  process_ = std::make_unique<velnor::testing::HostProcess>(argv);
  const auto line = process_->readLine(std::chrono::seconds(20));
  constexpr std::string_view kServing = "velnor: serving http://127.0.0.1:";
  if (!line || !line->starts_with(kServing)) throw std::runtime_error("velnor did not serve: " + line.value_or(""));
  // stoi stops at the first character that is not a digit, so of "8080/#token=ab" it takes 8080.
  port_ = static_cast<std::uint16_t>(std::stoi(line->substr(kServing.size())));
  // The 7 is the length of "#token=", so the token is the rest of the line.
  token_ = line->substr(line->find("#token=") + 7);
}

std::unique_ptr<WsClient> ServedHost::openPage() const {
  auto page = WsClient::connect(port_, "/bridge?token=" + token_, origin());
  if (!page) throw std::runtime_error("the page was refused");
  return page;
}

int ServedHost::stop() {
  ::kill(process_->pid(), SIGTERM);
  return process_->wait();
}

int runVelnor(const std::vector<std::string>& args) {
  std::vector<std::string> argv{velnorBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  velnor::testing::HostProcess process(argv);
  process.closeInput();
  // Reads the output to its end, so the child cannot block on a full pipe while it is being waited
  // for.
  while (process.readLine(std::chrono::seconds(30))) {
  }
  return process.wait();
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it is checked at least once even with a limit
  // of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace velnor::host::testing
