/*
 * Carries opened URLs from a second process to the running host over a unix stream socket: one
 * line per URL in, one reply line per URL back. The sender writes all its lines, shuts down its
 * writing side and then reads replies to the end of the stream, while serve() reads to the end of
 * the request before it answers. On the host, a single thread accepts callers and serves them one
 * after another, and a byte written to a pipe wakes it for stop().
 */
#include "host/url_handoff.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/thread_start.h"

namespace velnor::host {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t kMaxUrl = 8192;
// Bounds the request in serve() and the reply in handOffUrls(); a request beyond it is dropped
// without an answer.
constexpr std::size_t kMaxMessage = std::size_t{64} * 1024;
constexpr int kPeerTimeoutMs = 2000;

platform::Error systemError(const std::string& what) { return platform::Error{what + ": " + std::strerror(errno)}; }

bool fillAddress(const fs::path& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminating zero has to fit too: sun_path holds 108 bytes on Linux, so a path of 107 bytes
  // passes and one of 108 is refused.
  if (text.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// The kernel supplies these credentials, so the peer cannot claim another uid through what it
// sends. A query that fails counts as a different user.
bool sameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// The limit applies to each single receive or send, not to the whole exchange. A call that runs
// out of time returns an error, which ends the loop around it.
void setTimeouts(int fd) {
  timeval tv{kPeerTimeoutMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a vanished peer an ordinary error instead of a SIGPIPE, which by default
    // ends the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

constexpr std::string_view kTaken = "ok";
constexpr std::string_view kRefused = "refused: ";

platform::Result<platform::UniqueFd> connectTo(const fs::path& path) {
  sockaddr_un addr{};
  if (!fillAddress(path, addr)) return platform::Error{"socket path too long: " + path.string()};
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return systemError("socket");
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return systemError("connect " + path.string());
  }
  return fd;
}
}  // namespace

fs::path handoffSocketPath(const fs::path& dataDir) { return dataDir / "velnor.sock"; }

std::optional<std::string> urlRefusal(std::string_view url) {
  // One line of printable text, not too long: what a link can be, and what the page can show.
  if (url.empty()) return "the URL is empty";
  if (url.size() > kMaxUrl) return "the URL is longer than " + std::to_string(kMaxUrl) + " bytes";
  for (const char c : url) {
    // Without the cast, where char is signed, bytes from 0x80 up would be negative and so below
    // 0x20, and UTF-8 text would be refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "the URL contains a control character";
  }
  return std::nullopt;
}

platform::Result<HandOff> handOffUrls(const fs::path& socket, const std::vector<std::string>& urls) {
  auto fd = connectTo(socket);
  // Any failure to connect, even a path too long for a socket address, is reported as no host and
  // not as an error.
  if (!fd) return HandOff::noHost;
  // Never hand a URL to a socket that another user put into the folder.
  if (!sameUser(fd->get())) return HandOff::noHost;
  setTimeouts(fd->get());
  // One URL per line: one with a line break inside would arrive as two, so it stays here.
  std::string message;
  std::string refused;
  // Counts only the URLs put on the wire, because the host sends no reply line for one refused on
  // this side.
  std::size_t sent = 0;
  const auto refuse = [&refused](std::string_view why) { refused += (refused.empty() ? "" : "; ") + std::string(why); };
  for (const auto& url : urls) {
    if (url.find_first_of("\r\n") != std::string::npos) {
      // There is always a reason to dereference here: text with a line break in it is refused
      // either for its length or for the control character.
      refuse(*urlRefusal(url));
      continue;
    }
    message += url + "\n";
    ++sent;
  }
  // The shutdown is the host's end of input; without it serve() would go on waiting for more and
  // not reply. Receiving still works afterwards.
  if (!writeAll(fd->get(), message) || ::shutdown(fd->get(), SHUT_WR) != 0) return systemError("send");
  std::string reply;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd->get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || reply.size() > kMaxMessage) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  // The host answers one line per URL, in order.
  std::size_t answered = 0;
  for (std::string_view rest = reply; !rest.empty(); ++answered) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.starts_with(kRefused)) refuse(line.substr(kRefused.size()));
  }
  // Taken and refused lines both count, so a host that hung up early shows as a mismatch: three
  // URLs sent and two lines back give this error.
  if (answered != sent) return platform::Error{"the running host did not take the URLs"};
  if (!refused.empty()) return platform::Error{"URL refused: " + refused};
  return HandOff::delivered;
}

UrlHandoffListener::UrlHandoffListener(std::function<void(std::string url)> onUrl) : onUrl_(std::move(onUrl)) {}

UrlHandoffListener::~UrlHandoffListener() { stop(); }

platform::Result<void> UrlHandoffListener::start(const fs::path& socket) {
  sockaddr_un addr{};
  if (!fillAddress(socket, addr)) return platform::Error{"socket path too long: " + socket.string()};
  // This check has to come before the removal below: a connection that succeeds means a live host
  // owns the file. A leftover file must go, as bind() fails on a path that exists.
  if (connectTo(socket)) return platform::Error{"another velnor serves this data folder: " + socket.string()};
  std::error_code ec;
  fs::remove(socket, ec);  // left by a host that did not stop cleanly

  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return systemError("socket");
  // Owner-only from the moment it exists.
  const mode_t old = ::umask(0177);
  // The socket file gets mode 0777 less the umask, and 0777 & ~0177 is 0600. The umask belongs to
  // the whole process, so it is put back right after.
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0) return systemError("bind " + socket.string());
  if (::chmod(socket.c_str(), 0600) != 0 || ::listen(fd.get(), 8) != 0) {
    fs::remove(socket, ec);
    return systemError("listen " + socket.string());
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    fs::remove(socket, ec);
    return systemError("pipe");
  }
  // The members are filled before the thread starts, because run() reads them without a lock.
  wakeRead_.reset(pipeFds[0]);
  wakeWrite_.reset(pipeFds[1]);
  listener_ = std::move(fd);
  path_ = socket;
  thread_ = platform::startThread("velnor-urls", [this] {
    // A fault while one caller was served loses only that caller's URLs.
    while (!platform::runGuarded([this] { run(); })) {
    }
  });
  return {};
}

void UrlHandoffListener::stop() {
  // After a start() that failed because another host serves the socket there is no thread, so this
  // return also keeps that host's file from being removed.
  if (!thread_.joinable()) return;
  const char byte = 0;
  [[maybe_unused]] const ssize_t n = ::write(wakeWrite_.get(), &byte, 1);
  // Joined before the listener is closed, so that run() cannot poll a descriptor that is closed or
  // already reused.
  thread_.join();
  listener_.reset();
  std::error_code ec;
  fs::remove(path_, ec);
}

void UrlHandoffListener::run() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so waiting callers do not delay a stop. The byte is never
    // read, so the pipe stays readable if run() is entered again.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    platform::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client.valid()) serve(std::move(client));
  }
}

void UrlHandoffListener::serve(platform::UniqueFd client) {
  if (!sameUser(client.get())) return;  // another user's process: not heard at all
  setTimeouts(client.get());
  std::string message;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    message.append(buffer, static_cast<std::size_t>(n));
    if (message.size() > kMaxMessage) return;
  }
  std::string reply;
  std::string_view rest = message;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The sender holds back only URLs with line breaks; empty ones, overlong ones and other
    // control characters are caught here.
    if (auto why = urlRefusal(line)) {
      reply += std::string(kRefused) + *why + "\n";
    } else {
      onUrl_(std::string(line));
      reply += std::string(kTaken) + "\n";
    }
  }
  writeAll(client.get(), reply);
}

}  // namespace velnor::host
