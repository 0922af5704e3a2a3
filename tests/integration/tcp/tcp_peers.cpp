/*
 * Provides loopback TCP peers that echo, stay silent, say goodbye, refuse or never answer. Each
 * gets its socket from bindLoopback(), and Fd closes it when its owner goes. TestServer runs one
 * poll loop on its own thread, which owns the accepted clients and ends when the destructor writes
 * to a pipe. Blackhole and RefusedPort need no thread: the state of their listening or bound
 * socket alone decides what a connecting client sees.
 */
#include "tests/integration/tcp/tcp_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>

namespace velnor::testing {

namespace {
// Reads errno, so call it straight after the failed call.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }
}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    // Close the old descriptor before taking the new one. Without the self check, a self-move
    // would close the descriptor and then keep its number.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd bindLoopback(std::uint16_t& port, int backlog, bool ipv6, int receiveBuffer) {
  Fd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) fail("socket");
  // Set before listen(), because accepted sockets inherit the buffer size from the listener.
  if (receiveBuffer > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  }
  // The port in the zeroed address is 0, so the kernel picks a free one; getsockname() below reads
  // it back.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) fail("bind");
  // A backlog of 0 still listens, with the shortest queue; only a negative one leaves the socket
  // merely bound.
  if (backlog >= 0 && ::listen(fd.get(), backlog) != 0) fail("listen");
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) fail("getsockname");
  port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

void raiseFileLimit(unsigned files) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur >= files) return;
  // With a soft limit of 1024, a hard limit of 4096 and 10000 files asked for, the result is 4096.
  limit.rlim_cur = std::min<rlim_t>(files, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

TestServer::TestServer(Mode mode, std::string farewell, bool ipv6) : mode_(mode), farewell_(std::move(farewell)) {
  listener_ = bindLoopback(port_, 4096, ipv6, mode == Mode::silent ? 4096 : 0);
  // The accept loop in run() goes on until accept4() fails, so a blocking listener would hang it
  // there.
  setNonBlocking(listener_.get());
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) fail("pipe");
  wakeRead_ = Fd(pipeFds[0]);
  wakeWrite_ = Fd(pipeFds[1]);
  // Started last, since run() uses the listener and the pipe at once.
  thread_ = std::thread([this] { run(); });
}

TestServer::~TestServer() {
  const char stop = 'x';
  [[maybe_unused]] auto n = ::write(wakeWrite_.get(), &stop, 1);
  // Joined before the members go, so the loop never polls a closed descriptor.
  thread_.join();
}

// One thread serves every client with poll(), so a thousand clients cost no threads.
void TestServer::run() {
  struct Client {
    Fd fd;
    std::string out;  // echo bytes not yet written back
  };
  std::map<int, Client> clients;
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    std::vector<pollfd> fds{{wakeRead_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    // Silent clients stay in the map, open but unpolled, so what they send piles up in the socket
    // buffers.
    if (mode_ == Mode::echo) {
      for (auto& [fd, c] : clients) {
        // A client is polled for reading or for writing, not both. Nothing more is read until its
        // echo is out, so `out` never exceeds one buffer.
        fds.push_back({fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents & POLLIN) {
      for (;;) {
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        ++accepted_;
        Fd client(fd);
        if (mode_ == Mode::farewell) {
          [[maybe_unused]] auto n = ::send(fd, farewell_.data(), farewell_.size(), MSG_NOSIGNAL);
          continue;  // closes
        }
        clients.emplace(fd, Client{std::move(client), {}});
      }
    }
    // Entries 0 and 1 are the pipe and the listener. Clients accepted just above are not in fds
    // yet and wait for the next poll.
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto it = clients.find(fds[i].fd);
      Client& c = it->second;
      if (!c.out.empty()) {
        const ssize_t n = ::send(it->first, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        // If 60 of 100 bytes go out, the other 40 stay and the client is polled for POLLOUT again.
        if (n > 0) c.out.erase(0, static_cast<std::size_t>(n));
        if (n < 0 && errno != EAGAIN) clients.erase(it);
        continue;
      }
      const ssize_t n = ::recv(it->first, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        c.out.assign(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        // Zero means the peer has finished sending; its earlier bytes were already echoed, as
        // reading waits for `out` to empty.
        clients.erase(it);
      }
    }
  }
}

Blackhole::Blackhole() {
  listener_ = bindLoopback(port_, 0);
  // Fill the accept queue; once it is full the stack drops every further handshake.
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, so connect() returns even when the handshake gets no answer.
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Kept open so that they go on occupying the queue, which nobody accepts from.
    fillers_.push_back(std::move(fd));
  }
  // Gives the handshakes time to settle before a test connects.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Holding the bound socket keeps others from taking the port while it refuses connections.
RefusedPort::RefusedPort() { bound_ = bindLoopback(port_, -1); }

}  // namespace velnor::testing
