/*
 * Measures round trips per second of one small frame between this process and a forked child, over
 * two pipes or a loopback TCP connection. The link is made before the fork so that both processes
 * inherit it; each then closes the other's ends. The child echoes until its read reports the end
 * of the stream, so the parent ends a run by closing its ends, and then reaps the child. A result
 * of 0 means that the cores, the link or an exchange failed.
 */
#include "bench/bridge/pingpong.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

namespace velnor::bench {

namespace {

// 57 bytes with the newline, so a whole frame fits the 256-byte buffers on both sides.
constexpr std::string_view kFrame = R"({"type":"call","id":1,"plugin":"AppInfo","method":"get"})"
                                    "\n";

// The first two cores this process may run on; false with only one.
bool twoCores(int& a, int& b) {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
  // -1 means not found yet, as 0 is a valid core number. With cores 2 and 5 allowed, a becomes 2
  // and b becomes 5.
  a = b = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    if (a < 0) {
      a = cpu;
    } else {
      b = cpu;
      return true;
    }
  }
  return false;
}

void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// The descriptors of one link: ours and the echoing child's.
struct Ends {
  int ourWrite = -1;
  int ourRead = -1;
  int childRead = -1;
  int childWrite = -1;
};

bool tcpLink(Ends& ends) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Binding to port 0 lets the kernel pick a free port; getsockname writes it into address for the
  // connect.
  const bool listening =
      listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(listener, 1) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  const int ours = listening ? ::socket(AF_INET, SOCK_STREAM, 0) : -1;
  // The listen backlog completes this connect before accept runs, so one thread can make both
  // ends.
  const bool connected = ours >= 0 && ::connect(ours, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const int theirs = connected ? ::accept(listener, nullptr, nullptr) : -1;
  if (listener >= 0) ::close(listener);
  if (theirs < 0) return false;
  const int one = 1;
  ::setsockopt(ours, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(theirs, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ends = {ours, ours, theirs, theirs};
  return true;
}

bool pipeLink(Ends& ends) {
  int down[2];
  int up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return false;
  ends = {down[1], up[0], down[0], up[1]};
  return true;
}

void closeBoth(int a, int b) {
  ::close(a);
  // A TCP link uses one descriptor for both directions, which must be closed once.
  if (b != a) ::close(b);
}

}  // namespace

double pingPong(PingPongLink kind, PingPongCores cores, int rounds) {
  int a = 0;
  int b = 0;
  const bool apart = cores == PingPongCores::apart;
  if (apart && !twoCores(a, b)) return 0;
  Ends ends;
  if (!(kind == PingPongLink::tcp ? tcpLink(ends) : pipeLink(ends))) return 0;
  const pid_t child = ::fork();
  if (child == 0) {
    if (apart) pin(b);
    // Without this the child would hold a write end of its own input pipe and never see the stream
    // end.
    closeBoth(ends.ourWrite, ends.ourRead);
    char buffer[256];
    for (;;) {
      const ssize_t n = ::read(ends.childRead, buffer, sizeof buffer);
      if (n <= 0 || ::write(ends.childWrite, buffer, static_cast<std::size_t>(n)) != n) ::_exit(0);
    }
  }
  closeBoth(ends.childRead, ends.childWrite);
  // Saved before pinning: a process left on one core would fail twoCores on the next call.
  cpu_set_t before;
  sched_getaffinity(0, sizeof before, &before);
  if (apart) pin(a);
  char reply[256];
  const auto start = std::chrono::steady_clock::now();
  bool ok = child > 0;
  for (int i = 0; i < rounds && ok; ++i) {
    ok = ::write(ends.ourWrite, kFrame.data(), kFrame.size()) == static_cast<ssize_t>(kFrame.size()) &&
         ::read(ends.ourRead, reply, sizeof reply) > 0;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  sched_setaffinity(0, sizeof before, &before);
  closeBoth(ends.ourWrite, ends.ourRead);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return ok ? rounds / took.count() : 0;
}

}  // namespace velnor::bench
