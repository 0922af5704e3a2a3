#pragma once
// Real TCP peers on 127.0.0.1 for the socket tests: echo, silent, farewell, blackhole, refused.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace velnor::testing {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  int get() const { return fd_; }
  int release() { int fd = fd_; fd_ = -1; return fd; }

 private:
  int fd_ = -1;
};

// A socket bound to 127.0.0.1 (or ::1) on a free port; listening when backlog >= 0.
Fd bindLoopback(std::uint16_t& port, int backlog, bool ipv6 = false, int receiveBuffer = 0);

// Raises the open-file limit to at least `files` (up to the hard limit).
void raiseFileLimit(unsigned files);

// Accepts any number of clients; depending on the mode it echoes, says goodbye or stays silent.
// Thread safety: construct and destroy on one thread; runs its own thread.
class TestServer {
 public:
  enum class Mode {
    echo,      // sends back everything
    silent,    // accepts, never reads, never writes; small receive buffer
    farewell,  // sends `farewell` right away, then closes
  };
  explicit TestServer(Mode mode, std::string farewell = {}, bool ipv6 = false);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void run();

  Mode mode_;
  std::string farewell_;
  std::uint16_t port_ = 0;
  Fd listener_;
  Fd wakeRead_, wakeWrite_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A listening port whose accept queue is full, so new connection attempts go unanswered.
class Blackhole {
 public:
  Blackhole();
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  Fd listener_;
  std::vector<Fd> fillers_;
};

// A port bound without listening: connection attempts are refused.
class RefusedPort {
 public:
  RefusedPort();
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  Fd bound_;
};

}  // namespace velnor::testing
