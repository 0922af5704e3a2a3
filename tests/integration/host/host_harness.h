#pragma once
// In-process host and blocking Beast clients for the host's integration tests.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bridge/json.h"
#include "bridge/registry.h"
#include "host/app_delegate.h"
#include "host/http_server.h"

namespace velnor::host::testing {

// A fresh folder, removed with everything in it.
struct TempDir {
  TempDir();
  ~TempDir();
  std::filesystem::path path;
};

// A running host on a free port with the built plugins plus any the test adds.
class InProcessHost {
 public:
  explicit InProcessHost(const std::function<void(bridge::Registry&)>& extraPlugins = {},
                         std::filesystem::path webRoot = std::filesystem::path(VELNOR_SOURCE_DIR) / "web");
  ~InProcessHost();

  HttpServer& server() { return *server_; }
  AppDelegate& app() { return *app_; }
  const std::filesystem::path& dataDir() const { return data_.path; }
  std::uint16_t port() const { return server_->port(); }
  std::string bridgeTarget() const { return "/bridge?token=" + server_->token(); }

 private:
  bridge::Registry registry_;
  TempDir data_;
  std::unique_ptr<AppDelegate> app_;
  std::unique_ptr<HttpServer> server_;
};

struct HttpReply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One HTTP/1.1 request on a fresh connection. The target is sent as given (no normalising).
HttpReply httpRequest(std::uint16_t port, boost::beast::http::verb method, const std::string& target,
                      const std::map<std::string, std::string>& headers = {}, std::string body = {});

// A blocking WebSocket client with a read time-out, so a broken host fails a test, not hangs it.
class WsClient {
 public:
  // Connects and upgrades; on refusal, returns none with the HTTP status in `refusedStatus`.
  static std::unique_ptr<WsClient> connect(std::uint16_t port, const std::string& target,
                                           const std::optional<std::string>& origin, unsigned* refusedStatus = nullptr);
  // Connects with the right token and origin, expecting success.
  static std::unique_ptr<WsClient> open(InProcessHost& host);

  void send(const std::string& frame);
  void sendJson(const bridge::Object& frame) { send(bridge::json::serialize(frame)); }
  std::string read();
  // The next frame, whatever it is.
  bridge::Object readFrame();
  // The next frame that is not a plugin event (plugins send some on their own, such as the SSH
  // plugin's network state).
  bridge::Object readJson();
  // The first frame that satisfies `match`; other frames (but plugin events) are kept for later
  // reads.
  bridge::Object readUntil(const std::function<bool(const bridge::Object&)>& match);
  // The answer (resolve or reject) to call `id`.
  bridge::Object answerTo(std::int64_t id);
  // Sends a call and waits for its answer.
  bridge::Object call(std::int64_t id, const std::string& plugin, const std::string& method,
                      bridge::Object options = {});
  void close();

  boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& stream() { return ws_; }

 private:
  WsClient();
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
  std::deque<bridge::Object> backlog_;
};

// Sets a receive time-out on a socket.
void setReadTimeout(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds timeout);

}  // namespace velnor::host::testing
