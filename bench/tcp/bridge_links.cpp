/*
 * Starts a host process and carries JSON frames to and from it, as lines on stdin and stdout or as
 * WebSocket text messages. Each link owns its HostProcess. The WebSocket factory first reads the
 * port and token from the line the host prints, then the link uses Beast for the handshake alone
 * and works on the bare descriptor after it. receive() keeps unlocked state in the WebSocket link,
 * so one thread at a time may call it, while send() there takes a lock.
 */
#include "bench/tcp/bridge_links.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

#include "host/write_all.h"
#include "host/ws_frames.h"
#include "tests/fixtures/host_process.h"

namespace velnor::bench {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

using velnor::testing::HostProcess;

class StdioLink : public FrameLink {
 public:
  explicit StdioLink(std::unique_ptr<HostProcess> host) : host_(std::move(host)) {}

  void send(std::string frame) override {
    // The newline ends the frame, so the frame itself must not contain a raw one; serialized JSON
    // escapes them.
    frame.push_back('\n');
    host_->write(frame);
  }
  std::optional<std::string> receive() override { return host_->readLine(); }
  void close() override { host_->closeInput(); }
  pid_t hostPid() const override { return host_->pid(); }

 private:
  std::unique_ptr<HostProcess> host_;
};

// A page's side of the bridge WebSocket, lean enough that the host is what gets measured: Beast
// does the upgrade, then frames are read on the receiving thread and masked and written on the
// sending one, as a browser's network process does it.
class WebSocketLink : public FrameLink {
 public:
  WebSocketLink(std::unique_ptr<HostProcess> host, const std::string& port, const std::string& token)
      : host_(std::move(host)) {
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws(io);
    asio::ip::tcp::resolver resolver(io);
    beast::get_lowest_layer(ws).connect(*resolver.resolve("127.0.0.1", port).begin());
    beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true));
    const std::string origin = "http://127.0.0.1:" + port;
    ws.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    ws.handshake("127.0.0.1:" + port, "/bridge?token=" + token);
    // Takes the descriptor away from the stream, whose destructor would otherwise close it at the
    // end of this constructor.
    fd_ = beast::get_lowest_layer(ws).socket().release();
    // receive() takes a failed read for the end of the link, so the socket must block: in
    // non-blocking mode, having no data yet would look like a close.
    const int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  }

  ~WebSocketLink() override {
    WebSocketLink::close();  // a destructor runs this class's own close() in any case; said plainly
    host_.reset();
    ::close(fd_);
  }

  // Wakes a read blocked in receive() but keeps the descriptor open, so the receiving thread can
  // finish with it. Calling it again does no harm: the destructor does so after an earlier
  // close().
  void close() override { ::shutdown(fd_, SHUT_RDWR); }

  void send(std::string frame) override {
    std::lock_guard lock(sendMutex_);
    std::uint8_t mask[4];
    for (auto& m : mask) m = static_cast<std::uint8_t>(random_());
    host::WsHeader header;
    const std::size_t n = host::wsFrameHeader(header, host::WsOpcode::text, frame.size(), mask);
    // Masks the payload in place, which is why send() takes its own copy of the frame. WebSocket
    // requires the mask on frames from a client.
    host::wsMask(frame.data(), frame.size(), mask, 0);
    std::vector<iovec> iov{{header.data(), n}, {frame.data(), frame.size()}};
    host::sendAll(fd_, iov);
  }

  std::optional<std::string> receive() override {
    // One read may complete no message or several. With three, the first is returned now and the
    // next two calls take theirs from events_ without reading; with none, the loop reads again.
    while (next_ == events_.size()) {
      events_.clear();
      next_ = 0;
      if (frames_.ended()) return std::nullopt;
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n <= 0) return std::nullopt;
      frames_.feed(buffer_.data(), static_cast<std::size_t>(n), events_);
    }
    auto& event = events_[next_++];
    // Events that are not messages are skipped by going on to the next one.
    if (event.kind != host::WsFrameReader::Event::Kind::message) return receive();
    return std::move(event.payload);
  }
  pid_t hostPid() const override { return host_->pid(); }

 private:
  std::unique_ptr<HostProcess> host_;
  int fd_ = -1;
  std::mutex sendMutex_;  // guards random_ and whole frames on the socket
  std::minstd_rand random_{std::random_device{}()};
  // The receiving thread's.
  host::WsFrameReader frames_{host::WsFrameReader::Role::client, std::size_t{128} * 1024 * 1024};
  std::vector<host::WsFrameReader::Event> events_;
  std::size_t next_ = 0;
  // Parentheses give the size; braces would be taken as a list of elements.
  std::vector<char> buffer_ = std::vector<char>(std::size_t{256} * 1024);
};

}  // namespace

std::unique_ptr<FrameLink> startStdioHost(const std::string& velnor, const std::string& dataDir) {
  return std::make_unique<StdioLink>(
      std::make_unique<HostProcess>(std::vector<std::string>{velnor, "--stdio", "--data-dir", dataDir}));
}

std::unique_ptr<FrameLink> startWebSocketHost(const std::string& velnor, const std::string& dataDir) {
  // Port 0 lets the system pick a free port, which the serving line then tells.
  auto host = std::make_unique<HostProcess>(std::vector<std::string>{velnor, "--port", "0", "--data-dir", dataDir});
  auto line = host->readLine(std::chrono::seconds(20));
  const std::string prefix = "velnor: serving http://127.0.0.1:";
  if (!line || line->rfind(prefix, 0) != 0) throw std::runtime_error("the host did not print its serving line");
  const std::string rest = line->substr(prefix.size());
  const std::string port = rest.substr(0, rest.find('/'));
  // 7 is the length of "#token=". A rest of 4321/#token=abc gives port 4321 and token abc.
  const std::string token = rest.substr(rest.find("#token=") + 7);
  return std::make_unique<WebSocketLink>(std::move(host), port, token);
}

}  // namespace velnor::bench
