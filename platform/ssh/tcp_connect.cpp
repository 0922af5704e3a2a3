/*
 * Opens a TCP connection to a host given by name or address, with one deadline and one cancel
 * descriptor for name lookup and connecting together. resolve() produces the address list, and
 * tcpConnect() then tries the addresses in that order until one accepts. Waiting is done with
 * poll() or in short slices so that cancelFd is noticed on the way. cancelFd is polled but not
 * read here, so a cancel seen by one wait is still there for the next.
 */
#include "platform/ssh/detail/tcp_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/files.h"
#include "platform/ssh/error.h"
#include "platform/thread_start.h"

namespace velnor::ssh {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down: with 0.9 ms left this gives 0, which callers take as expired. The floor at 0
// matters because poll() takes a negative time-out as no limit.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The zero time-out makes this a test that does not wait. poll() skips a negative descriptor, so
// for -1 the answer is false.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

platform::Error cancelled() { return makeError(ErrorCode::closed, "Connection closed"); }
platform::Error timedOut(const std::string& host) {
  return makeError(ErrorCode::timedOut, "Timeout connecting to " + host);
}

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
constexpr bool kThreadSanitizer = false;
#endif

platform::Error resolveFailed(const std::string& host, int rc) {
  return platform::Error{"Failed to resolve hostname " + host + " (" + gai_strerror(rc) + ")", 0};
}

// ThreadSanitizer cannot run getaddrinfo_a: glibc starts its helper thread with its internal
// pthread_create, which TSan does not intercept, so TSan's malloc crashes on that thread (a glibc
// and TSan mismatch, not a race). Under TSan the same lookup runs on a thread of ours; past the
// deadline or on cancel that thread is left to finish alone and frees what it found.
[[maybe_unused]] platform::Result<AddrInfoList> resolveOnOwnThread(const std::string& host, const std::string& service,
                                                                   const addrinfo& hints, Clock::time_point deadline,
                                                                   int cancelFd) {
  // Held by both the caller and the worker through a shared pointer. done and abandoned are set
  // under the mutex, so exactly one side ends up owning the list.
  struct Lookup {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    int rc = 0;
    addrinfo* list = nullptr;
  };
  auto lookup = std::make_shared<Lookup>();
  std::thread worker;
  try {
    worker = platform::startThread("resolve", [lookup, host, service, hints] {
      addrinfo* list = nullptr;
      const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
      const std::lock_guard lock(lookup->mutex);
      if (lookup->abandoned) {
        if (list != nullptr) freeaddrinfo(list);
        return;
      }
      lookup->rc = rc;
      lookup->list = list;
      lookup->done = true;
      lookup->finished.notify_all();
    });
  } catch (const std::system_error&) {
    // No thread could be started; EAI_AGAIN reports that as a temporary lookup failure.
    return resolveFailed(host, EAI_AGAIN);
  }
  std::unique_lock lock(lookup->mutex);
  while (!lookup->done) {
    const bool stop = readable(cancelFd);
    if (stop || remainingMs(deadline) == 0) {
      lookup->abandoned = true;
      lock.unlock();
      worker.detach();
      return stop ? cancelled() : timedOut(host);
    }
    // cancelFd cannot signal the condition variable, so the wait is cut to 10 ms to look at it
    // again.
    lookup->finished.wait_for(lock, std::chrono::milliseconds(10));
  }
  lock.unlock();
  worker.join();
  if (lookup->rc != 0) return resolveFailed(host, lookup->rc);
  return AddrInfoList(lookup->list);
}

// Resolution through getaddrinfo_a, so that a slow resolver obeys the deadline and cancel.
platform::Result<AddrInfoList> resolve(const std::string& host, int port, Clock::time_point deadline, int cancelFd) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const std::string service = std::to_string(port);

  // Literal addresses need no resolver.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) == 0) return AddrInfoList(list);

  hints.ai_flags = AI_NUMERICSERV;
  if constexpr (kThreadSanitizer) return resolveOnOwnThread(host, service, hints, deadline, cancelFd);
  // The request points into host, service and hints, which may be gone after this call, so no
  // return may leave it in progress.
  gaicb request{};
  request.ar_name = host.c_str();
  request.ar_service = service.c_str();
  request.ar_request = &hints;
  gaicb* requests[] = {&request};
  sigevent none{};
  none.sigev_notify = SIGEV_NONE;
  if (int rc = getaddrinfo_a(GAI_NOWAIT, requests, 1, &none); rc != 0) return resolveFailed(host, rc);
  for (;;) {
    int rc = gai_error(&request);
    if (rc != EAI_INPROGRESS) {
      if (rc != 0) return resolveFailed(host, rc);
      return AddrInfoList(request.ar_result);
    }
    const bool stop = readable(cancelFd);
    if (stop || remainingMs(deadline) == 0) {
      // A request that cannot be cancelled any more finishes on its own; wait for it so that its
      // result is freed and nothing of it outlives this call.
      if (gai_cancel(&request) != EAI_CANCELED) {
        const gaicb* wait[] = {&request};
        while (gai_error(&request) == EAI_INPROGRESS) gai_suspend(wait, 1, nullptr);
        if (request.ar_result) freeaddrinfo(request.ar_result);
      }
      return stop ? cancelled() : timedOut(host);
    }
    const gaicb* wait[] = {&request};
    // 10,000,000 ns is 10 ms, about the longest that a cancel or the deadline goes unseen in this
    // loop.
    timespec slice{0, 10'000'000};
    gai_suspend(wait, 1, &slice);
  }
}

}  // namespace

platform::Result<UniqueFd> tcpConnect(const std::string& host, int port, Clock::time_point deadline, int cancelFd) {
  auto addresses = resolve(host, port, deadline, cancelFd);
  if (!addresses) return addresses.error();

  // Stands only when the list is empty; otherwise each failed address replaces it, and the caller
  // gets the error of the last one tried.
  platform::Error last{"Connection refused", 0};
  for (addrinfo* a = addresses->get(); a != nullptr; a = a->ai_next) {
    // Non-blocking, so that connect() returns at once and the poll below can watch the deadline
    // and cancelFd.
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) {
      last = platform::Error{platform::errnoText(errno), 0};
      continue;
    }
    // Turns off Nagle's algorithm, which would hold back small writes while earlier data is
    // unacknowledged.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = ::connect(fd.get(), a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = platform::Error{platform::errnoText(errno), 0};
      continue;
    }
    if (rc != 0) {
      for (;;) {
        pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {cancelFd, POLLIN, 0}};
        // The time left is computed again on each pass, so an EINTR does not lengthen the total
        // wait.
        int n = ::poll(fds, 2, remainingMs(deadline));
        if (n < 0 && errno == EINTR) continue;
        // Checked before the result of the connect, so a cancel wins over a connection completed
        // at the same moment.
        if (fds[1].revents) return cancelled();
        // The deadline covers all addresses together, so the next one is not tried.
        if (n == 0) return timedOut(host);
        break;
      }
      // POLLOUT says only that the attempt is over; SO_ERROR tells how it went, with 0 for
      // connected.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = platform::Error{platform::errnoText(err), 0};
        continue;
      }
    }
    // libssh drives the socket in blocking mode from here on.
    int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
  }
  return last;
}

}  // namespace velnor::ssh
