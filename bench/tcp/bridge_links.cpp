#include "bench/tcp/bridge_links.h"

#include <fcntl.h>
#include <signal.h>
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
#include <stdexcept>
#include <thread>
#include <vector>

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

class WebSocketLink : public FrameLink {
 public:
  WebSocketLink(Child child, const std::string& port, const std::string& token)
      : child_(child), ws_(asio::make_strand(io_)) {
    asio::ip::tcp::resolver resolver(io_);
    beast::get_lowest_layer(ws_).connect(*resolver.resolve("127.0.0.1", port).begin());
    beast::get_lowest_layer(ws_).socket().set_option(asio::ip::tcp::no_delay(true));
    const std::string origin = "http://127.0.0.1:" + port;
    ws_.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    ws_.read_message_max(128u * 1024u * 1024u);
    // A browser hands a whole frame to the socket at once; masking through the default 4 KiB
    // buffer sent each call in twenty-odd pieces and made the host read them one by one.
    ws_.write_buffer_bytes(1u << 20);
    ws_.handshake("127.0.0.1:" + port, "/bridge?token=" + token);
    ws_.text(true);
    readNext();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~WebSocketLink() override {
    close();
    thread_.join();
    child_.stop();
  }

  void close() override {
    asio::post(ws_.get_executor(), [this] { beast::get_lowest_layer(ws_).close(); });
  }

  void send(std::string frame) override {
    asio::post(ws_.get_executor(), [this, frame = std::move(frame)]() mutable {
      outgoing_.push_back(std::move(frame));
      if (outgoing_.size() == 1) writeNext();
    });
  }

  std::optional<std::string> receive() override {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !incoming_.empty() || closed_; });
    if (incoming_.empty()) return std::nullopt;
    std::string frame = std::move(incoming_.front());
    incoming_.pop_front();
    return frame;
  }
  pid_t hostPid() const override { return child_.pid; }

 private:
  void writeNext() {
    ws_.async_write(asio::buffer(outgoing_.front()), [this](beast::error_code ec, std::size_t) {
      outgoing_.pop_front();
      if (!ec && !outgoing_.empty()) writeNext();
    });
  }

  void readNext() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      {
        std::lock_guard lock(mutex_);
        if (ec) {
          closed_ = true;
        } else {
          incoming_.push_back(beast::buffers_to_string(buffer_.data()));
        }
      }
      ready_.notify_one();
      buffer_.consume(buffer_.size());
      if (!ec) readNext();
    });
  }

  Child child_;
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outgoing_;  // on the strand
  std::mutex mutex_;                  // guards incoming_, closed_
  std::condition_variable ready_;
  std::deque<std::string> incoming_;
  bool closed_ = false;
  std::thread thread_;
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
