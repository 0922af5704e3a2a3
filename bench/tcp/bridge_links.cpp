#include "bench/tcp/bridge_links.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "host/write_all.h"
#include "host/ws_frames.h"

namespace velnor::bench {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// A child process with pipes to its standard input and output.
struct Child {
  pid_t pid = -1;
  int in = -1;   // the child's stdin
  int out = -1;  // the child's stdout

  static Child spawn(const std::vector<std::string>& argv) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    Child c;
    c.pid = ::fork();
    if (c.pid < 0) throw std::runtime_error("fork");
    if (c.pid == 0) {
      ::dup2(toChild[0], STDIN_FILENO);
      ::dup2(fromChild[1], STDOUT_FILENO);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    c.in = toChild[1];
    c.out = fromChild[0];
    return c;
  }

  // Asks the child to end (closing its input, then SIGTERM) and reaps it.
  void stop() {
    if (in >= 0) ::close(in);
    in = -1;
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return close();
      if (i == 10) ::kill(pid, SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    close();
  }

  void close() {
    if (out >= 0) ::close(out);
    out = -1;
  }
};

// Reads newline-terminated lines from a descriptor.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> next() {
    for (;;) {
      if (auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

class StdioLink : public FrameLink {
 public:
  explicit StdioLink(Child child) : child_(child), reader_(child.out) {}
  ~StdioLink() override {
    close();
    child_.stop();
  }

  void send(std::string frame) override {
    frame.push_back('\n');
    std::lock_guard lock(mutex_);
    std::size_t done = 0;
    while (done < frame.size() && child_.in >= 0) {
      const ssize_t n = ::write(child_.in, frame.data() + done, frame.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  std::optional<std::string> receive() override { return reader_.next(); }
  void close() override {
    std::lock_guard lock(mutex_);
    if (child_.in >= 0) ::close(child_.in);
    child_.in = -1;
  }
  pid_t hostPid() const override { return child_.pid; }

 private:
  Child child_;
  LineReader reader_;
  std::mutex mutex_;  // guards writes to the child's input
};

// A page's side of the bridge WebSocket, lean enough that the host is what gets measured: Beast
// does the upgrade, then frames are read on the receiving thread and masked and written on the
// sending one, as a browser's network process does it.
class WebSocketLink : public FrameLink {
 public:
  WebSocketLink(Child child, const std::string& port, const std::string& token) : child_(child) {
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws(io);
    asio::ip::tcp::resolver resolver(io);
    beast::get_lowest_layer(ws).connect(*resolver.resolve("127.0.0.1", port).begin());
    beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true));
    const std::string origin = "http://127.0.0.1:" + port;
    ws.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    ws.handshake("127.0.0.1:" + port, "/bridge?token=" + token);
    fd_ = beast::get_lowest_layer(ws).socket().release();
    const int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  }

  ~WebSocketLink() override {
    close();
    child_.stop();
    ::close(fd_);
  }

  void close() override { ::shutdown(fd_, SHUT_RDWR); }

  void send(std::string frame) override {
    std::lock_guard lock(sendMutex_);
    std::uint8_t mask[4];
    for (auto& m : mask) m = static_cast<std::uint8_t>(random_());
    host::WsHeader header;
    const std::size_t n = host::wsFrameHeader(header, host::WsOpcode::text, frame.size(), mask);
    host::wsMask(frame.data(), frame.size(), mask, 0);
    std::vector<iovec> iov{{header.data(), n}, {frame.data(), frame.size()}};
    host::sendAll(fd_, iov);
  }

  std::optional<std::string> receive() override {
    while (next_ == events_.size()) {
      events_.clear();
      next_ = 0;
      if (frames_.ended()) return std::nullopt;
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n <= 0) return std::nullopt;
      frames_.feed(buffer_.data(), static_cast<std::size_t>(n), events_);
    }
    auto& event = events_[next_++];
    if (event.kind != host::WsFrameReader::Event::Kind::message) return receive();
    return std::move(event.payload);
  }
  pid_t hostPid() const override { return child_.pid; }

 private:
  Child child_;
  int fd_ = -1;
  std::mutex sendMutex_;  // guards random_ and whole frames on the socket
  std::minstd_rand random_{std::random_device{}()};
  // The receiving thread's.
  host::WsFrameReader frames_{host::WsFrameReader::Role::client, 128u * 1024u * 1024u};
  std::vector<host::WsFrameReader::Event> events_;
  std::size_t next_ = 0;
  std::vector<char> buffer_ = std::vector<char>(256u * 1024u);
};

}  // namespace

std::unique_ptr<FrameLink> startStdioHost(const std::string& velnor, const std::string& dataDir) {
  return std::make_unique<StdioLink>(Child::spawn({velnor, "--stdio", "--data-dir", dataDir}));
}

std::unique_ptr<FrameLink> startWebSocketHost(const std::string& velnor, const std::string& dataDir) {
  Child child = Child::spawn({velnor, "--port", "0", "--data-dir", dataDir});
  LineReader reader(child.out);
  auto line = reader.next();
  const std::string prefix = "velnor: serving http://127.0.0.1:";
  if (!line || line->rfind(prefix, 0) != 0) {
    child.stop();
    throw std::runtime_error("the host did not print its serving line");
  }
  const std::string rest = line->substr(prefix.size());
  const std::string port = rest.substr(0, rest.find('/'));
  const std::string token = rest.substr(rest.find("#token=") + 7);
  return std::make_unique<WebSocketLink>(child, port, token);
}

}  // namespace velnor::bench
