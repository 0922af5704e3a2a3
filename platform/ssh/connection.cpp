#include "platform/ssh/detail/connection.h"

#include <fcntl.h>
#include <libssh/server.h>  // ssh_send_keepalive, which clients may use too
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/ssh/detail/forward_driver.h"
#include "platform/ssh/detail/handshake.h"
#include "platform/ssh/detail/libssh_handles.h"
#include "platform/ssh/detail/login_pacer.h"
#include "platform/ssh/detail/tcp_connect.h"
#include "platform/ssh/error.h"
#include "platform/thread_start.h"

namespace velnor::ssh {

namespace {

// Longest sleep of an idle loop; drivers check their deadlines at least this often.
constexpr int kIdlePollMs = 250;
// How long past its deadline a liveness check waits for a loop stuck in a blocking libssh call
// (a write into a dead path) before it shuts the transport down itself.
constexpr auto kProbeGrace = std::chrono::milliseconds(100);

platform::Error closedError() { return makeError(ErrorCode::closed, "Connection closed"); }

platform::Error noAnswerError(std::chrono::milliseconds waited) {
  return platform::Error{"Connection lost: no answer from the server within " + std::to_string(waited.count()) + " ms",
                         0};
}

std::chrono::milliseconds remaining(Connection::Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Connection::Clock::now());
}

void signal(const UniqueFd& eventFd) {
  if (!eventFd.valid()) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(eventFd.get(), &one, sizeof one);
}

void drain(const UniqueFd& eventFd) {
  std::uint64_t value = 0;
  [[maybe_unused]] auto n = ::read(eventFd.get(), &value, sizeof value);
}

// This client asks the server for no channels (forwardings, X11, agent) and no requests of its
// own kind; libssh would keep each such message for ever. 1: libssh sends its default refusal
// (a channel open: administratively prohibited; a request wanting a reply: failure) and frees it.
int refuseServerMessage(ssh_session /*session*/, ssh_message /*message*/, void* /*unused*/) { return 1; }

UniqueFd newEventFd(Faults* faults) {
  if (injectedFailure(faults)) return UniqueFd();
  return UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

}  // namespace

Connection::Connection(std::shared_ptr<Faults> faults)
    : faults_(std::move(faults)), cancelFd_(newEventFd(faults_.get())), wakeFd_(newEventFd(faults_.get())) {}

Connection::~Connection() {
  close();
  releaseSession();
}

platform::Result<void> Connection::openDirect(ConnectOptions& options) {
  const auto deadline = Clock::now() + options.timeout;
  timeout_ = options.timeout;
  if (!cancelFd_.valid() || !wakeFd_.valid()) return platform::Error{"Cannot create an event descriptor", 0};
  auto socket = tcpConnect(options.host, options.port, deadline, cancelFd_.get());
  if (!socket) return socket.error();
  return open(options, std::move(*socket), deadline);
}

platform::Result<void> Connection::openVia(Connection& via, ConnectOptions& options) {
  const auto deadline = Clock::now() + options.timeout;
  timeout_ = options.timeout;
  if (!cancelFd_.valid() || !wakeFd_.valid()) return platform::Error{"Cannot create an event descriptor", 0};
  if (!via.isConnected()) return platform::Error{"The jump host is not connected", 0};
  int pair[2];
  if (injectedFailure(faults_.get()) || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return platform::Error{"Cannot create a socket pair for the jump host", 0};
  }
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  ::fcntl(theirs.get(), F_SETFL, ::fcntl(theirs.get(), F_GETFL) | O_NONBLOCK);

  // From here on close() answers the wait itself; one that came before is seen just below.
  auto slot = std::make_shared<ReplySlot<void>>();
  {
    std::lock_guard lock(mutex_);
    viaWait_ = slot;
  }
  auto answer = [&]() -> std::optional<platform::Result<void>> {
    if (closing()) return platform::Result<void>(closedError());
    // The only Replier lives in the work, so work the loop drops answers "closed" at once.
    bool posted =
        via.post([&via, host = options.host, port = options.port, fd = std::make_shared<UniqueFd>(std::move(theirs)),
                  replier = Replier<void>(slot)]() mutable {
          via.addDriver(std::make_shared<ForwardDriver>(via, host, port, std::move(*fd), replier));
        });
    if (!posted) return platform::Result<void>(via.endReason());
    return slot->waitUntil(deadline);
  }();
  {
    std::lock_guard lock(mutex_);
    viaWait_.reset();
  }
  // Abandoned, the forwarding channel ends by itself once our end of the pair is closed.
  if (!answer) return makeError(ErrorCode::timedOut, "Timeout connecting to " + options.host);
  if (closing()) return closedError();
  if (!answer->ok()) return answer->error();
  return open(options, std::move(ours), deadline);
}

platform::Result<void> Connection::open(ConnectOptions& options, UniqueFd socket, Clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    if (closing()) return closedError();
    socket_ = std::move(socket);
    libsshFd_ = injectedFailure(faults_.get()) ? -1 : ::fcntl(socket_.get(), F_DUPFD_CLOEXEC, 0);
  }
  // Non-blocking until authentication ended: each step waits in the pacer, which a close()
  // ends at once in whatever state libssh is.
  std::optional<LoginPacer> pacer;
  auto fail = [&](platform::Error error) -> platform::Result<void> {
    if (closing()) error = closedError();
    pacer.reset();
    releaseSession();
    return error;
  };
  if (libsshFd_ < 0) return fail(platform::Error{"Cannot duplicate the socket", 0});
  session_.reset(injectedFailure(faults_.get()) ? nullptr : ssh_new());
  if (!session_) return fail(platform::Error{"Cannot create an SSH session", 0});
  if (auto ok = configureSession(session_.get(), options, libsshFd_); !ok) return fail(ok.error());
  ssh_set_message_callback(session_.get(), refuseServerMessage, nullptr);

  if (remaining(deadline).count() <= 0) {
    return fail(makeError(ErrorCode::timedOut, "Timeout connecting to " + options.host));
  }
  pacer.emplace(session_.get(), cancelFd_.get(), deadline, options.host, faults_.get());
  if (auto ok = keyExchange(*pacer); !ok) return fail(ok.error());

  // The host key is judged before any credential leaves.
  auto key = serverHostKey(session_.get());
  if (!key) return fail(key.error());
  if (!options.hostKeyHook) return fail(platform::Error{"No host-key check was given", 0});
  if (auto verdict = options.hostKeyHook(*key); !verdict) {
    // The hook's error goes back unchanged, even if close() came meanwhile.
    platform::Error error = verdict.error();
    pacer.reset();
    releaseSession();
    return error;
  }
  if (closing()) return fail(closedError());

  if (remaining(deadline).count() <= 0) {
    return fail(makeError(ErrorCode::timedOut, "Timeout connecting to " + options.host));
  }
  if (auto ok = authenticate(*pacer, options.auth); !ok) return fail(ok.error());
  pacer.reset();

  // Later blocking calls (flushing a write) are bounded by the same time-out.
  setSessionTimeout(session_.get(), timeout_);
  pump_.reset(injectedFailure(faults_.get()) ? nullptr : ssh_channel_new(session_.get()));
  if (!pump_) return fail(libsshError(session_.get(), "Cannot create a channel"));
  ssh_set_counters(session_.get(), &socketCounter_, nullptr);

  if (faults_ && faults_->beforeLoopStart) faults_->beforeLoopStart();
  bool started = false;
  {
    // Decided under the lock close() joins under: a close() that has not taken it yet finds
    // the thread and joins it; one that has is seen here.
    std::lock_guard closeLock(closeMutex_);
    if (!closing()) {
      {
        std::lock_guard lock(mutex_);
        loopEnded_ = false;
      }
      alive_ = true;
      thread_ = platform::startThread("velnor-ssh", [self = shared_from_this()] {
        platform::runGuarded(
            [&] { self->run(); },
            [&](std::string_view what) {
              // Ends as a lost socket does, so its channels end with this error.
              std::lock_guard turn(self->turnMutex_);
              self->polling_ = false;
              self->endLoop(platform::Error{"SSH connection failed internally: " + std::string(what), 0});
              self->releaseSession();
            });
      });
      started = true;
    }
  }
  if (!started) return fail(closedError());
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

void Connection::wake() { signal(wakeFd_); }

bool Connection::runIfIdle(const std::function<void()>& work) {
  std::unique_lock turn(turnMutex_, std::try_to_lock);
  if (!turn.owns_lock() || !polling_ || closing()) return false;
  const auto readBefore = socketCounter_.in_bytes;
  ssh_set_blocking(session_.get(), 0);
  work();
  // libssh sets SSH_WRITE_PENDING after every write, flushed or not, so that flag would wake the
  // loop after every keystroke for nothing; ask whether bytes are left (no I/O when none are).
  const bool unflushed = ssh_blocking_flush(session_.get(), 0) != SSH_OK;
  ssh_set_blocking(session_.get(), 1);
  // The loop polls for writability only when it knows of bytes to flush, and does not see in
  // its poll() what libssh has already read from the socket.
  const bool leftWork = socketCounter_.in_bytes != readBefore || unflushed;
  turn.unlock();
  if (leftWork) wake();
  return true;
}

void Connection::close() {
  closing_ = true;
  std::shared_ptr<ReplySlot<void>> viaWait;
  {
    std::lock_guard lock(mutex_);
    if (socket_.valid()) ::shutdown(socket_.get(), SHUT_RDWR);
    viaWait = viaWait_;
  }
  // A connect waiting for its jump host's forwarding channel returns at once.
  if (viaWait) viaWait->set(closedError());
  signal(cancelFd_);
  std::lock_guard closeLock(closeMutex_);
  if (thread_.joinable()) {
    if (onOwnerThread()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

bool Connection::checkAlive(std::chrono::milliseconds deadline) {
  if (onOwnerThread() || !isConnected()) return isConnected();
  const auto until = Clock::now() + deadline;
  auto slot = std::make_shared<ReplySlot<bool>>();
  // The only Replier lives in the work, so work the loop drops answers at once.
  if (!post([this, until, deadline, answer = Replier<bool>(slot)] { startProbe(until, deadline, answer); })) {
    return false;
  }
  auto result = slot->waitUntil(until + kProbeGrace);
  if (!result) {
    declareLost(noAnswerError(deadline));
    return false;
  }
  return result->ok() && result->value();
}

platform::Error Connection::endReason() const {
  std::lock_guard lock(mutex_);
  if (!loopEnded_ && lostReason_) return *lostReason_;
  return endReason_;
}

platform::Error Connection::lostError(std::string fallback) const {
  if (closing()) return closedError();
  if (auto lost = lostReason()) return *lost;
  return libsshError(session_.get(), std::move(fallback));
}

std::optional<platform::Error> Connection::lostReason() const {
  std::lock_guard lock(mutex_);
  return lostReason_;
}

void Connection::declareLost(platform::Error reason) {
  {
    std::lock_guard lock(mutex_);
    if (loopEnded_) return;
    if (!lostReason_) lostReason_ = std::move(reason);
    // Before the shutdown: whatever that shutdown ends (a connection through this one, a shell)
    // must already find this connection lost when it looks.
    alive_ = false;
    // As in close(): every blocked libssh call of this connection returns.
    if (socket_.valid()) ::shutdown(socket_.get(), SHUT_RDWR);
  }
  wake();
}

void Connection::addDriver(std::shared_ptr<Driver> driver) { drivers_.push_back(std::move(driver)); }

void Connection::runPosted() {
  {
    std::lock_guard lock(mutex_);
    if (posted_.empty()) return;
    // Swapped with a kept queue: an empty deque allocates, and this runs on every turn.
    running_.swap(posted_);
  }
  for (auto& w : running_) w();
  running_.clear();
}

namespace {
constexpr int kProbeDrainTurns = 256;
}  // namespace

bool Connection::pumpSocket() {
  // An unopened channel's poll makes libssh poll the socket: it reads and dispatches what the
  // socket holds (a FIN or RST is seen even when no channel is open) and writes what it buffered.
  (void)ssh_channel_poll(pump_.get(), 0);
  return sessionUsable(session_.get());
}

void Connection::startProbe(Clock::time_point deadline, std::chrono::milliseconds wait, Replier<bool> answer) {
  // What the socket already held says nothing about now: take all of it in first (one pump
  // may take only part of what is waiting).
  for (int turn = 0; turn < kProbeDrainTurns; ++turn) {
    const auto before = socketCounter_.in_bytes;
    if (!pumpSocket() || socketCounter_.in_bytes == before) break;
  }
  probes_.push_back(Probe{deadline, wait, socketCounter_.in_bytes, std::move(answer)});
  // Non-blocking, so that waiting for the reply never stalls the loop; any bytes the server
  // sends from now on are the answer. libssh keeps one global request in flight: when it has
  // already taken in the reply to an earlier one, a call only collects that reply, and the
  // second call then sends. Otherwise the earlier request's reply is still to come.
  ssh_set_blocking(session_.get(), 0);
  ssh_send_keepalive(session_.get());
  ssh_send_keepalive(session_.get());
  ssh_set_blocking(session_.get(), 1);
}

bool Connection::answerProbes() {
  const auto now = Clock::now();
  std::optional<std::chrono::milliseconds> unanswered;
  std::erase_if(probes_, [&](Probe& probe) {
    if (socketCounter_.in_bytes > probe.bytesBefore) {
      probe.answer(true);
      return true;
    }
    if (now < probe.deadline) return false;
    unanswered = probe.wait;
    return false;
  });
  if (!unanswered) return true;
  // Lost before anyone hears "false", so that isConnected() already agrees; the remaining
  // checks are answered false as the loop ends.
  declareLost(noAnswerError(*unanswered));
  return false;
}

int Connection::pollTimeoutMs(bool busy) const {
  if (busy) return 0;
  int ms = kIdlePollMs;
  const auto now = Clock::now();
  for (const auto& probe : probes_) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(probe.deadline - now).count();
    ms = std::min(ms, static_cast<int>(std::max<decltype(left)>(0, left)));
  }
  return ms;
}

void Connection::run() {
  ownerId_ = std::this_thread::get_id();
  std::unique_lock turn(turnMutex_);
  std::vector<pollfd> fds;
  bool socketReady = true;
  for (;;) {
    if (closing()) {
      endLoop(closedError());
      break;
    }
    if (auto lost = lostReason()) {
      endLoop(*lost);
      break;
    }
    runPosted();
    if (socketReady && !pumpSocket()) {
      endLoop(lostError());
      break;
    }
    // A channel's read may make libssh take packets off the socket for another channel that
    // had its turn already (a read of standard error takes the echo meant for standard output):
    // poll() would not show them, so bytes read meanwhile mean another turn.
    const auto readBefore = socketCounter_.in_bytes;
    bool busy = false;
    for (auto& driver : drivers_) busy |= driver->step();
    std::erase_if(drivers_, [](const auto& d) { return d->done(); });
    if (faults_ && faults_->afterChannelsTurn) faults_->afterChannelsTurn();
    if (!sessionUsable(session_.get())) {
      endLoop(lostError());
      break;
    }
    if (!answerProbes()) {
      endLoop(lostError());
      break;
    }
    // libssh marks a write pending after every send, flushed or not, so that mark would have the
    // loop poll for writability after every keystroke. A flush that finds nothing buffered does
    // no I/O; one that finds bytes writes what the socket takes, and what is left needs POLLOUT.
    const bool unflushed = ssh_blocking_flush(session_.get(), 0) != SSH_OK;
    if (!sessionUsable(session_.get())) {
      endLoop(lostError());
      break;
    }
    busy |= socketCounter_.in_bytes != readBefore;
    fds.clear();
    short socketEvents = POLLIN;
    if (unflushed) socketEvents |= POLLOUT;
    fds.push_back(pollfd{socket_.get(), socketEvents, 0});
    fds.push_back(pollfd{wakeFd_.get(), POLLIN, 0});
    fds.push_back(pollfd{cancelFd_.get(), POLLIN, 0});
    for (const auto& driver : drivers_) driver->addPollFds(fds);
    const int timeoutMs = pollTimeoutMs(busy);
    polling_ = true;
    turn.unlock();
    int n = ::poll(fds.data(), fds.size(), timeoutMs);
    turn.lock();
    polling_ = false;
    if (n < 0 && errno != EINTR) {
      endLoop(platform::Error{"poll failed", 0});
      break;
    }
    // Writable too: libssh's own poll in the next turn's pump writes what it buffered.
    socketReady = n > 0 && (fds[0].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR));
    if (n > 0 && fds[1].revents) drain(wakeFd_);
    if (faults_ && faults_->afterPoll) faults_->afterPoll();
  }
  releaseSession();
}

void Connection::endLoop(const platform::Error& reason) {
  alive_ = false;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    loopEnded_ = true;
    endReason_ = reason;
    dropped.swap(posted_);
  }
  dropped.clear();  // unanswered callers get "Connection closed"
  probes_.clear();  // unanswered liveness checks get false
  for (auto& driver : drivers_) driver->abort(reason);
  drivers_.clear();
}

void Connection::releaseSession() {
  alive_ = false;
  pump_.reset();
  // libssh owns its descriptor from the connect that takes it on and closes it exactly once: by
  // itself on a socket error or the server's disconnect (both leave the session in error), else
  // in ssh_silent_disconnect. ssh_disconnect would close it only when its goodbye cannot be
  // written (always after close() shut the socket down), which nothing tells apart afterwards.
  // So the number is never touched once libssh may have let it go: another thread may reuse it.
  bool libsshTookFd = false;
  if (session_) {
    libsshTookFd = ssh_get_fd(session_.get()) >= 0 || (ssh_get_status(session_.get()) & SSH_CLOSED_ERROR) != 0;
    ssh_silent_disconnect(session_.get());
    session_.reset();
    if (faults_ && faults_->afterSessionFreed) faults_->afterSessionFreed();
  }
  std::lock_guard lock(mutex_);
  // Never taken (no connect yet, or one that failed before taking it): still ours.
  if (libsshFd_ >= 0 && !libsshTookFd) ::close(libsshFd_);
  libsshFd_ = -1;
  socket_.reset();
}

}  // namespace velnor::ssh
