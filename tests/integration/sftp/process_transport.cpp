/*
 * Starts a local sftp-server child on one end of a socket pair and moves bytes between the other
 * end and the callbacks given to start(). spawn() forks, then starts a thread that repeats turn():
 * poll, run posted work, write queued output, read input. Other threads get in through post(),
 * which fills work_ under mu_ and wakes the poll; the output queue and the callbacks have no lock
 * and belong to the loop thread. Failed I/O, end of stream and close() all meet in finish().
 */
#include "tests/integration/sftp/process_transport.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace velnor::ssh::sftp::testing {

namespace {

constexpr char kServer[] = "/usr/lib/openssh/sftp-server";

}  // namespace

platform::Result<std::shared_ptr<ProcessTransport>> ProcessTransport::spawn(const ServerOptions& options) {
  // A socket pair, as OpenSSH's sftp uses for a local server: larger buffers than a pipe.
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return platform::Error{std::strerror(errno)};
  std::vector<std::string> args = {kServer};
  if (!options.startDirectory.empty()) {
    args.push_back("-d");
    args.push_back(options.startDirectory);
  }
  // Built before fork(), because the child of a threaded process should not allocate before exec.
  // The pointers refer into args, which must not change from here on.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    ::close(sv[0]);
    ::close(sv[1]);
    return platform::Error{std::strerror(errno)};
  }
  if (pid == 0) {
    dup2(sv[1], 0);
    dup2(sv[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    if (geteuid() == 0 && options.uid >= 0) {
      // Groups go first and the uid last, since setuid() gives up the root rights the other two
      // calls need.
      if (setgroups(0, nullptr) != 0 || setgid(options.gid) != 0 || setuid(options.uid) != 0) _exit(126);
    }
    execv(kServer, argv.data());
    // Reached only when execv() fails. The caller learns of it as an early end of stream, not as
    // an error from spawn().
    _exit(127);
  }
  ::close(sv[1]);
  // The flag belongs to the open socket, so the dup() below shares it, while the server's end
  // stays blocking.
  fcntl(sv[0], F_SETFL, O_NONBLOCK);
  int toServer = sv[0];
  int fromServer = dup(sv[0]);
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::shared_ptr<ProcessTransport> t(new ProcessTransport(pid, toServer, fromServer, wake));
  t->thread_ = std::thread(&ProcessTransport::run, std::weak_ptr<ProcessTransport>(t));
  return t;
}

ProcessTransport::ProcessTransport(pid_t pid, int toServer, int fromServer, int wake)
    : pid_(pid), toServer_(toServer), fromServer_(fromServer), wake_(wake) {}

ProcessTransport::~ProcessTransport() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  // If a turn held the last reference, this runs on the loop thread itself, where join() would
  // wait for itself.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
  if (toServer_ >= 0) ::close(toServer_);
  if (fromServer_ >= 0) ::close(fromServer_);
  ::close(wake_);
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

void ProcessTransport::post(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    work_.push_back(std::move(work));
  }
  std::uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
}

void ProcessTransport::start(std::function<void(std::string_view)> onBytes,
                             std::function<void(platform::Error)> onClosed) {
  onBytes_ = std::move(onBytes);
  onClosed_ = std::move(onClosed);
}

void ProcessTransport::send(std::string bytes) {
  if (closed_ || bytes.empty()) return;
  out_.push_back(std::move(bytes));
  flush();
}

void ProcessTransport::flush() {
  while (!out_.empty() && !closed_) {
    const std::string& front = out_.front();
    ssize_t n = ::write(toServer_, front.data() + outOffset_, front.size() - outOffset_);
    if (n > 0) {
      // A short write keeps the chunk queued: with 60 of 100 bytes written, the next write starts
      // at offset 60 and asks for 40.
      outOffset_ += static_cast<std::size_t>(n);
      if (outOffset_ == front.size()) {
        out_.pop_front();
        outOffset_ = 0;
      }
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      // turn() polls for POLLOUT while out_ is not empty and calls flush() again.
      return;
    } else {
      return finish(platform::Error{std::string("write to sftp-server: ") + std::strerror(errno)});
    }
  }
}

void ProcessTransport::close() { finish(platform::Error{}); }

void ProcessTransport::finish(platform::Error reason) {
  if (closed_) return;
  // Set before onClosed runs, so a close() from inside that callback returns at once.
  closed_ = true;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    work_.clear();
  }
  // End of its input ends the server.
  shutdown(toServer_, SHUT_WR);
  auto onClosed = std::move(onClosed_);
  onBytes_ = nullptr;
  if (onClosed) onClosed(std::move(reason));
}

void ProcessTransport::run(std::weak_ptr<ProcessTransport> weak) {
  for (;;) {
    auto self = weak.lock();
    if (!self || !self->turn()) return;
  }
}

bool ProcessTransport::turn() {
  if (closed_) return false;
  if (buf_.empty()) buf_.resize(256 * 1024);
  pollfd fds[3] = {
      {wake_, POLLIN, 0}, {fromServer_, POLLIN, 0}, {toServer_, static_cast<short>(out_.empty() ? 0 : POLLOUT), 0}};
  // The destructor does not signal wake_, so this timeout bounds how long a quiet turn can keep an
  // abandoned transport alive.
  int n = poll(fds, 3, 100);
  if (n < 0 && errno != EINTR) {
    finish(platform::Error{std::string("poll: ") + std::strerror(errno)});
    return false;
  }
  // Reset the counter before taking the work: a post() that comes after the swap then leaves wake_
  // readable for the next turn.
  if (fds[0].revents & POLLIN) {
    std::uint64_t count;
    (void)!read(wake_, &count, sizeof count);
  }
  std::deque<std::function<void()>> work;
  bool stopped;
  {
    std::lock_guard lock(mu_);
    work.swap(work_);
    stopped = stopped_;
  }
  for (auto& w : work) {
    // Work runs without the lock, so it may post() more. Once one item closes the transport, the
    // rest are dropped.
    if (closed_) break;
    w();
  }
  work.clear();
  if (stopped && !closed_) finish(platform::Error{"transport destroyed"});
  if (closed_) return false;
  if (fds[2].revents & (POLLOUT | POLLERR)) flush();
  if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
    for (;;) {
      ssize_t r = ::read(fromServer_, buf_.data(), buf_.size());
      if (r > 0) {
        if (onBytes_) onBytes_(std::string_view(buf_.data(), static_cast<std::size_t>(r)));
        if (closed_) break;
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EAGAIN) break;
      finish(platform::Error{r == 0 ? "sftp-server exited" : std::strerror(errno)});
      break;
    }
  }
  return !closed_;
}

}  // namespace velnor::ssh::sftp::testing
