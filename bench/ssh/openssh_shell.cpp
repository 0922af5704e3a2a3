/*
 * Runs an ssh client as a child process and times its output through raw descriptors. The
 * constructor builds the pipes or the socket pair, hands one side to the child and keeps the
 * other; write() feeds the child's input, while readUntil() and readSome() poll its output and
 * stamp arrivals. Both readers share buffer_ and bytes_ without a lock, whereas write() uses only
 * toSsh_, so a writer may run beside one reader.
 */
#include "bench/ssh/openssh_shell.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <string_view>
#include <tuple>

namespace velnor::bench {

namespace {

// Returns the read end first, the write end second. Close-on-exec matters: a child holding a copy
// of its own input's write end would never see end of input.
std::pair<platform::UniqueFd, platform::UniqueFd> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  return {platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1])};
}

platform::UniqueFd tcpSocket() {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) throw std::runtime_error("socket failed");
  // As the host's page link: small writes leave at once.
  const int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Both ends of one loopback TCP connection.
void makeTcpPair(platform::UniqueFd& ours, platform::UniqueFd& theirs) {
  auto listener = tcpSocket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  // The zeroed port lets the kernel pick a free one; getsockname then puts it into `address` for
  // the connect below.
  if (::bind(listener.get(), raw, length) != 0 || ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), raw, &length) != 0) {
    throw std::runtime_error("listen failed");
  }
  ours = tcpSocket();
  // One thread can connect before accepting, since the kernel completes the handshake into the
  // listen backlog.
  if (::connect(ours.get(), raw, length) != 0) throw std::runtime_error("connect failed");
  theirs.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!theirs.valid()) throw std::runtime_error("accept failed");
  const int on = 1;
  ::setsockopt(theirs.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

OpenSshShell::OpenSshShell(const std::string& config, const std::vector<std::string>& args, Link link) {
  platform::UniqueFd childIn;
  platform::UniqueFd childOut;
  platform::UniqueFd toSsh;
  platform::UniqueFd fromSsh;
  if (link == Link::tcp) {
    makeTcpPair(toSsh, childIn);
    // A socket carries both directions, so each side duplicates it, giving input and output their
    // own owner as with pipes.
    fromSsh.reset(::fcntl(toSsh.get(), F_DUPFD_CLOEXEC, 0));
    childOut.reset(::fcntl(childIn.get(), F_DUPFD_CLOEXEC, 0));
    if (!fromSsh.valid() || !childOut.valid()) throw std::runtime_error("dup failed");
  } else {
    std::tie(childIn, toSsh) = makePipe();
    std::tie(fromSsh, childOut) = makePipe();
  }
  std::vector<std::string> argv{"ssh", "-F", config, "-tt"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::ChildSetup setup;
  setup.in = childIn.get();
  setup.out = childOut.get();
  setup.err = testing::ChildSetup::kInherit;
  setup.searchPath = true;
  process_ = testing::ChildProcess(argv, setup);
  // The child's ends close when the constructor returns, so the child's exit shows up here as end
  // of output.
  toSsh_ = std::move(toSsh);
  fromSsh_ = std::move(fromSsh);
}

OpenSshShell::~OpenSshShell() {
  // On TCP both descriptors name one socket, so the connection closes only once both are reset.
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
    // Recomputed on each pass, so steady output cannot stretch the wait past `timeout`.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd pfd{fromSsh_.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    const ssize_t n = ::read(fromSsh_.get(), buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    // Taken before the search, keeping its cost out of the measured time.
    const auto now = Clock::now();
    const std::string_view chunk(buffer_.data(), static_cast<std::size_t>(n));
    bytes_ += chunk.size();
    // Only the window's tail can complete a needle together with this chunk.
    if (window.size() > needle.size()) window.erase(0, window.size() - needle.size());
    // With the 9-byte needle "__VELGO__", a long chunk ending in "__VELG" leaves its last 9 bytes
    // here; a following "O__" completes the match.
    window.append(chunk.substr(0, std::min(chunk.size(), needle.size())));
    if (window.find(needle) != std::string::npos || chunk.find(needle) != std::string_view::npos) return now;
    if (chunk.size() > needle.size()) window.assign(chunk.substr(chunk.size() - needle.size()));
  }
}

// Makes one poll and one read; a zero timeout takes only what is already waiting. Timeout, end of
// output and error all give nullopt.
std::optional<OpenSshShell::Clock::time_point> OpenSshShell::readSome(std::chrono::milliseconds timeout) {
  pollfd pfd{fromSsh_.get(), POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  const ssize_t n = ::read(fromSsh_.get(), buffer_.data(), buffer_.size());
  if (n <= 0) return std::nullopt;
  bytes_ += static_cast<std::size_t>(n);
  return Clock::now();
}

}  // namespace velnor::bench
