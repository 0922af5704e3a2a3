#include "platform/ssh/connection.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "platform/ssh/error.h"
#include "platform/ssh/forward_driver.h"
#include "platform/ssh/handshake.h"
#include "platform/ssh/libssh_handles.h"
#include "platform/ssh/tcp_connect.h"
#include "platform/thread_name.h"

namespace velnor::ssh {

namespace {

// Longest sleep of an idle loop; drivers check their deadlines at least this often.
constexpr int kIdlePollMs = 250;

platform::Error closedError() { return makeError(ErrorCode::closed, "Connection closed"); }

std::chrono::milliseconds remaining(Connection::Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Connection::Clock::now());
}

bool sameSocket(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void signal(int eventFd) {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(eventFd, &one, sizeof one);
}

void drain(int eventFd) {
  std::uint64_t value = 0;
  [[maybe_unused]] auto n = ::read(eventFd, &value, sizeof value);
}

}  // namespace

Connection::Connection()
    : cancelFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Connection::~Connection() {
  close();
  releaseSession();
}

platform::Result<void> Connection::openDirect(ConnectOptions& options) {
  const auto deadline = Clock::now() + options.timeout;
  timeout_ = options.timeout;
  auto socket = tcpConnect(options.host, options.port, deadline, cancelFd_.get());
  if (!socket) return socket.error();
  return open(options, std::move(*socket), deadline);
}

platform::Result<void> Connection::openVia(Connection& via, ConnectOptions& options) {
  const auto deadline = Clock::now() + options.timeout;
  timeout_ = options.timeout;
  if (!via.isConnected()) return platform::Error{"The jump host is not connected", 0};
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return platform::Error{"socketpair failed", 0};
  }
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  ::fcntl(theirs.get(), F_SETFL, ::fcntl(theirs.get(), F_GETFL) | O_NONBLOCK);

  auto slot = std::make_shared<ReplySlot<void>>();
  Replier<void> replier(slot);
  bool posted = via.post([&via, host = options.host, port = options.port,
                          fd = std::make_shared<UniqueFd>(std::move(theirs)), replier]() mutable {
    via.addDriver(std::make_shared<ForwardDriver>(via, host, port, std::move(*fd), replier));
  });
  if (!posted) return via.endReason();

  // Wait for the channel, but not past the deadline or a close().
  for (;;) {
    {
      std::unique_lock lock(slot->mutex);
      slot->ready.wait_for(lock, std::chrono::milliseconds(5), [&] { return slot->result.has_value(); });
      if (slot->result) {
        if (!slot->result->ok()) return slot->result->error();
        break;
      }
    }
    // Abandoned, the forwarding channel ends by itself once our end of the pair is closed.
    if (closing()) return closedError();
    if (remaining(deadline).count() <= 0)
      return makeError(ErrorCode::timedOut, "Timeout connecting to " + options.host);
  }
  return open(options, std::move(ours), deadline);
}

platform::Result<void> Connection::open(ConnectOptions& options, UniqueFd socket, Clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    if (closing()) return closedError();
    socket_ = std::move(socket);
    libsshFd_ = ::fcntl(socket_.get(), F_DUPFD_CLOEXEC, 0);
  }
  auto fail = [&](platform::Error error) -> platform::Result<void> {
    if (closing()) error = closedError();
    releaseSession();
    return error;
  };
  if (libsshFd_ < 0) return fail(platform::Error{"Cannot duplicate the socket", 0});
  session_ = ssh_new();
  if (!session_) return fail(platform::Error{"Cannot create an SSH session", 0});
  if (auto ok = configureSession(session_, options, libsshFd_); !ok) return fail(ok.error());

  auto left = remaining(deadline);
  if (left.count() <= 0) return fail(makeError(ErrorCode::timedOut, "Timeout connecting to " + options.host));
  setSessionTimeout(session_, left);
  if (ssh_connect(session_) != SSH_OK) {
    std::string text = lastErrorText(session_);
    return fail(text.empty() ? makeError(ErrorCode::timedOut, "Timeout connecting to " + options.host)
                             : platform::Error{text, 0});
  }

  // The host key is judged before any credential leaves.
  auto key = serverHostKey(session_);
  if (!key) return fail(key.error());
  if (!options.hostKeyHook) return fail(platform::Error{"No host-key check was given", 0});
  if (auto verdict = options.hostKeyHook(*key); !verdict) {
    // The hook's error goes back unchanged, even if close() came meanwhile.
    platform::Error error = verdict.error();
    releaseSession();
    return error;
  }
  if (closing()) return fail(closedError());

  left = remaining(deadline);
  if (left.count() <= 0) return fail(makeError(ErrorCode::timedOut, "Timeout connecting to " + options.host));
  setSessionTimeout(session_, left);
  if (auto ok = authenticate(session_, options.auth, options.host); !ok) return fail(ok.error());

  // Later blocking calls (flushing a write) are bounded by the same time-out.
  setSessionTimeout(session_, timeout_);
  pump_ = ssh_channel_new(session_);
  if (!pump_) return fail(libsshError(session_, "Cannot create a channel"));
  {
    std::lock_guard lock(mutex_);
    if (closing()) {
      // close() came after authentication: nothing runs on this connection.
    } else {
      loopEnded_ = false;
    }
  }
  if (closing()) return fail(closedError());
  alive_ = true;
  std::lock_guard closeLock(closeMutex_);
  thread_ = std::thread([self = shared_from_this()] {
    platform::nameThisThread("velnor-ssh");
    self->run();
  });
  return {};
}

bool Connection::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (loopEnded_) return false;
    posted_.push_back(std::move(work));
  }
  wake();
  return true;
}

void Connection::wake() { signal(wakeFd_.get()); }

void Connection::close() {
  closing_ = true;
  {
    std::lock_guard lock(mutex_);
    if (socket_.valid()) ::shutdown(socket_.get(), SHUT_RDWR);
  }
  signal(cancelFd_.get());
  std::lock_guard closeLock(closeMutex_);
  if (thread_.joinable()) {
    if (onOwnerThread()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

platform::Error Connection::endReason() const {
  std::lock_guard lock(mutex_);
  return endReason_;
}

platform::Error Connection::lostError(std::string fallback) const {
  if (closing()) return closedError();
  return libsshError(session_, std::move(fallback));
}

void Connection::addDriver(std::shared_ptr<Driver> driver) { drivers_.push_back(std::move(driver)); }

void Connection::runPosted() {
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(mutex_);
    work.swap(posted_);
  }
  for (auto& w : work) w();
}

bool Connection::pumpSocket() {
  // An unopened channel's poll makes libssh read and dispatch what the socket holds, so a FIN
  // or RST is seen even when no channel is open.
  if (ssh_channel_poll(pump_, 0) == SSH_ERROR && !ssh_is_connected(session_)) return false;
  return ssh_is_connected(session_) != 0;
}

void Connection::run() {
  ownerId_ = std::this_thread::get_id();
  std::vector<pollfd> fds;
  bool socketReady = true;
  for (;;) {
    if (closing()) {
      endLoop(closedError());
      break;
    }
    runPosted();
    if (socketReady && !pumpSocket()) {
      endLoop(lostError());
      break;
    }
    bool busy = false;
    for (auto& driver : drivers_) busy |= driver->step();
    std::erase_if(drivers_, [](const auto& d) { return d->done(); });
    if (!ssh_is_connected(session_)) {
      endLoop(lostError());
      break;
    }
    fds.clear();
    short socketEvents = POLLIN;
    if (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) socketEvents |= POLLOUT;
    fds.push_back(pollfd{socket_.get(), socketEvents, 0});
    fds.push_back(pollfd{wakeFd_.get(), POLLIN, 0});
    fds.push_back(pollfd{cancelFd_.get(), POLLIN, 0});
    for (const auto& driver : drivers_) driver->addPollFds(fds);
    int n = ::poll(fds.data(), fds.size(), busy ? 0 : kIdlePollMs);
    if (n < 0 && errno != EINTR) {
      endLoop(platform::Error{"poll failed", 0});
      break;
    }
    socketReady = n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR));
    if (n > 0 && (fds[0].revents & POLLOUT)) ssh_blocking_flush(session_, 0);
    if (n > 0 && fds[1].revents) drain(wakeFd_.get());
  }
  releaseSession();
}

void Connection::endLoop(platform::Error reason) {
  alive_ = false;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    loopEnded_ = true;
    endReason_ = reason;
    dropped.swap(posted_);
  }
  dropped.clear();  // unanswered callers get "Connection closed"
  for (auto& driver : drivers_) driver->abort(reason);
  drivers_.clear();
}

void Connection::releaseSession() {
  alive_ = false;
  if (pump_) {
    ssh_channel_free(pump_);
    pump_ = nullptr;
  }
  if (session_) {
    ssh_disconnect(session_);
    ssh_free(session_);
    session_ = nullptr;
  }
  std::lock_guard lock(mutex_);
  // libssh closes its descriptor on some paths and not on others; close it only if it still is
  // our socket (our own copy keeps the socket alive, so its identity cannot be reused).
  if (libsshFd_ >= 0 && socket_.valid() && sameSocket(libsshFd_, socket_.get())) ::close(libsshFd_);
  libsshFd_ = -1;
  socket_.reset();
}

}  // namespace velnor::ssh
