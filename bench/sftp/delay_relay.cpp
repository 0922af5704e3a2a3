/*
 * Relays loopback TCP connections to a target port, holding what it reads for a fixed delay in
 * each direction. The acceptor thread pairs a client with a new connection to the target in a
 * Link, whose two DelayLines each run a reader and a writer around a queue of timed pieces. The
 * end of a stream passes through the same queue as an empty piece, so it stays behind the bytes
 * before it. Teardown wakes and joins the acceptor first, then destroys the links, which joins
 * their threads.
 */
#include "bench/sftp/delay_relay.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <string>

#include "tests/fixtures/tcp_peers.h"

namespace velnor::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes read from one socket, written to the other once they are due.
class DelayLine {
 public:
  DelayLine(int from, int to, std::chrono::milliseconds delay) : from_(from), to_(to), delay_(delay) {
    // Started in the body, once the mutex, the queue and the flag exist, as both loops use them at
    // once.
    reader_ = std::thread([this] { readLoop(); });
    writer_ = std::thread([this] { writeLoop(); });
  }
  ~DelayLine() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    // Wakes a writer waiting for pieces; the shutdowns below end a blocked read or send. A writer
    // asleep until a piece is due finishes that sleep first, so the join can take about one delay.
    changed_.notify_all();
    ::shutdown(from_, SHUT_RDWR);
    ::shutdown(to_, SHUT_RDWR);
    reader_.join();
    writer_.join();
  }
  DelayLine(const DelayLine&) = delete;
  DelayLine& operator=(const DelayLine&) = delete;

 private:
  struct Piece {
    Clock::time_point due;
    std::string bytes;  // empty: the end of the stream
  };

  void push(std::string bytes) {
    {
      std::lock_guard lock(mutex_);
      // The delay is the same for all pieces, so the queue stays in due order: with 10 ms, a piece
      // read at 100 ms is due at 110 ms.
      pieces_.push_back({Clock::now() + delay_, std::move(bytes)});
    }
    changed_.notify_all();
  }

  void readLoop() {
    std::string buffer(256 << 10, '\0');
    for (;;) {
      const ssize_t n = ::read(from_, buffer.data(), buffer.size());
      if (n <= 0) return push({});
      push(buffer.substr(0, static_cast<std::size_t>(n)));
    }
  }

  void writeLoop() {
    for (;;) {
      Piece piece;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || !pieces_.empty(); });
        if (stopped_) return;
        piece = std::move(pieces_.front());
        pieces_.pop_front();
      }
      // Sleeps without the lock, so the reader keeps queueing and many pieces can be under way at
      // once. The delay thus adds latency without capping the rate.
      std::this_thread::sleep_until(piece.due);
      if (piece.bytes.empty()) {
        ::shutdown(to_, SHUT_WR);
        return;
      }
      for (std::size_t sent = 0; sent < piece.bytes.size();) {
        const ssize_t n = ::send(to_, piece.bytes.data() + sent, piece.bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    }
  }

  int from_;
  int to_;
  std::chrono::milliseconds delay_;
  std::mutex mutex_;  // guards pieces_, stopped_
  std::condition_variable changed_;
  std::deque<Piece> pieces_;
  bool stopped_ = false;
  std::thread reader_;
  std::thread writer_;
};

platform::UniqueFd connectLoopback(std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

void noDelay(int fd) {
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

struct DelayRelay::Link {
  Link(platform::UniqueFd c, platform::UniqueFd s, std::chrono::milliseconds delay)
      : client(std::move(c)),
        server(std::move(s)),
        up(client.get(), server.get(), delay),
        down(server.get(), client.get(), delay) {}
  // The sockets are declared before the lines: destruction runs in reverse, so the threads are
  // joined before their descriptors close.
  platform::UniqueFd client;
  platform::UniqueFd server;
  DelayLine up;
  DelayLine down;
};

DelayRelay::DelayRelay(std::uint16_t targetPort, std::chrono::milliseconds oneWay)
    : targetPort_(targetPort), oneWay_(oneWay), listener_(testing::bindLoopback(port_, 16)) {
  int fds[2];
  if (!listener_.valid() || ::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("delay relay: no socket");
  wakeRead_.reset(fds[0]);
  wakeWrite_.reset(fds[1]);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

DelayRelay::~DelayRelay() {
  (void)!::write(wakeWrite_.get(), "x", 1);
  // Joined before the links are cleared, so the acceptor can't add another one afterwards.
  acceptor_.join();
  std::lock_guard lock(mutex_);
  links_.clear();
}

void DelayRelay::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the listener, so a stop wins over a client that is waiting to be accepted.
    if ((fds[1].revents & POLLIN) != 0) return;
    platform::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) continue;
    auto server = connectLoopback(targetPort_);
    if (!server.valid()) continue;
    // Nagle's algorithm would hold small writes back and add waits on top of the chosen delay.
    noDelay(client.get());
    noDelay(server.get());
    std::lock_guard lock(mutex_);
    links_.push_back(std::make_unique<Link>(std::move(client), std::move(server), oneWay_));
  }
}

}  // namespace velnor::bench
