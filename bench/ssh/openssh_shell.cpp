#include "bench/ssh/openssh_shell.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <string_view>

namespace velnor::bench {

namespace {

std::pair<platform::UniqueFd, platform::UniqueFd> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  return {platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1])};
}

}  // namespace

OpenSshShell::OpenSshShell(const std::string& config, const std::vector<std::string>& args) {
  auto [childIn, toSsh] = makePipe();
  auto [fromSsh, childOut] = makePipe();
  std::vector<std::string> argv{"ssh", "-F", config, "-tt"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::ChildSetup setup;
  setup.in = childIn.get();
  setup.out = childOut.get();
  setup.err = testing::ChildSetup::kInherit;
  setup.searchPath = true;
  process_ = testing::ChildProcess(argv, setup);
  toSsh_ = std::move(toSsh);
  fromSsh_ = std::move(fromSsh);
}

OpenSshShell::~OpenSshShell() {
  toSsh_.reset();
  fromSsh_.reset();
  process_.stop(std::chrono::seconds(2), SIGHUP);
}

bool OpenSshShell::write(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(toSsh_.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<OpenSshShell::Clock::time_point> OpenSshShell::readUntil(const std::string& needle,
                                                                       std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string window;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd pfd{fromSsh_.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    const ssize_t n = ::read(fromSsh_.get(), buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    const auto now = Clock::now();
    const std::string_view chunk(buffer_.data(), static_cast<std::size_t>(n));
    bytes_ += chunk.size();
    // Only the window's tail can complete a needle together with this chunk.
    if (window.size() > needle.size()) window.erase(0, window.size() - needle.size());
    window.append(chunk.substr(0, std::min(chunk.size(), needle.size())));
    if (window.find(needle) != std::string::npos || chunk.find(needle) != std::string_view::npos) return now;
    if (chunk.size() > needle.size()) window.assign(chunk.substr(chunk.size() - needle.size()));
  }
}

std::optional<OpenSshShell::Clock::time_point> OpenSshShell::readSome(std::chrono::milliseconds timeout) {
  pollfd pfd{fromSsh_.get(), POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  const ssize_t n = ::read(fromSsh_.get(), buffer_.data(), buffer_.size());
  if (n <= 0) return std::nullopt;
  bytes_ += static_cast<std::size_t>(n);
  return Clock::now();
}

}  // namespace velnor::bench
