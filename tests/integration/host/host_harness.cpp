/*
 * Runs a complete host inside the test process and talks to it over real loopback sockets, by
 * single HTTP requests or a WebSocket client. A host is ready once its constructor returns, and
 * failures on the way there are thrown. The client reads on the caller's thread by running its own
 * io_context, so one client must not be read from two threads at once. Frames that arrive while it
 * looks for another one wait in a backlog, which later searches go through first.
 */
#include "tests/integration/host/host_harness.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <random>
#include <stdexcept>

#include "plugins/catalog.h"

namespace velnor::host::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

TempDir::TempDir() {
  std::random_device rd;
  // An existing folder is no error for create_directories, so two random numbers in the name keep
  // tests running side by side apart.
  path = std::filesystem::temp_directory_path() / ("velnor-host-test-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(path);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path, ec);
}

InProcessHost::InProcessHost(const std::function<void(bridge::Registry&)>& extraPlugins,
                             std::filesystem::path webRoot) {
  // Plugins are registered before the app is built on the registry. The check on the next line is
  // needed because calling an empty std::function throws.
  plugins::registerPlugins(registry_);
  if (extraPlugins) extraPlugins(registry_);
  app_ = std::make_unique<AppDelegate>(registry_, data_.path, std::vector<std::string>{});
  if (auto launched = app_->didFinishLaunching(); !launched) throw std::runtime_error(launched.error().message);
  // Port 0 lets the system pick a free port, so hosts can run in parallel; port() tells which one
  // it became.
  server_ = std::make_unique<HttpServer>(*app_, ServerConfig{0, std::move(webRoot)});
  auto started = server_->start();
  if (!started) throw std::runtime_error(started.error().message);
}

// The server was built on the app and the app on the registry, so they go in reverse. The data
// folder is a member and is removed only after this body, when the app is gone.
InProcessHost::~InProcessHost() {
  server_->stop();
  server_.reset();
  app_.reset();
}

void setReadTimeout(tcp::socket& socket, std::chrono::milliseconds timeout) {
  // Split into whole seconds and the rest in microseconds: 1500 ms gives 1 s and 500000 us.
  timeval tv{};
  tv.tv_sec = static_cast<long>(timeout.count() / 1000);
  tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

HttpReply httpRequest(std::uint16_t port, http::verb method, const std::string& target,
                      const std::map<std::string, std::string>& headers, std::string body) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  setReadTimeout(socket, std::chrono::seconds(10));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // Setting a field replaces an earlier one of that name, so a caller can override Host but cannot
  // send the same header twice.
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = std::move(body);
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64u << 20);
  // A HEAD answer may announce a length but carries no body; without this the parser would wait
  // for bytes that never come.
  if (method == http::verb::head) parser.skip(true);
  http::read(socket, buffer, parser);
  HttpReply reply;
  reply.status = parser.get().result_int();
  for (const auto& field : parser.get()) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Names are lowered so that tests can look them up in one spelling; of a repeated header the
    // last value stays.
    reply.headers[name] = std::string(field.value());
  }
  reply.body = parser.get().body();
  return reply;
}

WsClient::WsClient() : ws_(ioc_) {}

std::unique_ptr<WsClient> WsClient::connect(std::uint16_t port, const std::string& target,
                                            const std::optional<std::string>& origin, unsigned* refusedStatus) {
  std::unique_ptr<WsClient> client(new WsClient());
  auto& socket = client->ws_.next_layer();
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  socket.set_option(tcp::no_delay(true));
  setReadTimeout(socket, std::chrono::seconds(20));
  // Zero lifts the limit on message size, and with auto_fragment off each write leaves as one
  // frame.
  client->ws_.read_message_max(0);
  client->ws_.auto_fragment(false);
  client->ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (origin) req.set(http::field::origin, *origin);
  }));
  websocket::response_type res;
  beast::error_code ec;
  client->ws_.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  // Only a failed upgrade returns null; a failed TCP connect has already thrown above.
  if (ec) {
    if (refusedStatus != nullptr) *refusedStatus = res.result_int();
    return nullptr;
  }
  return client;
}

std::unique_ptr<WsClient> WsClient::open(InProcessHost& host) {
  unsigned status = 0;
  auto client = connect(host.port(), host.bridgeTarget(), host.server().origin(), &status);
  if (!client) throw std::runtime_error("upgrade refused: " + std::to_string(status));
  return client;
}

void WsClient::send(const std::string& frame) {
  ws_.text(true);
  ws_.write(net::buffer(frame));
}

std::string WsClient::read() {
  // Beast appends to the buffer, so an uncleared one would return the previous message joined to
  // the new one.
  buffer_.clear();
  // Asynchronous with a deadline: a socket time-out does not stop Asio's blocking reads.
  std::optional<beast::error_code> result;
  ws_.async_read(buffer_, [&](beast::error_code ec, std::size_t) { result = ec; });
  // A context that ran out of work stays stopped, and without the restart the next run would
  // return at once.
  ioc_.restart();
  ioc_.run_for(std::chrono::seconds(20));
  if (!result) {
    // The pending handler writes to the local result. Closing the socket cancels the read, and
    // running the context again lets the handler finish before this frame is left.
    beast::get_lowest_layer(ws_).close();
    ioc_.restart();
    ioc_.run();
    throw std::runtime_error("no frame from the host within 20 s");
  }
  if (*result) throw beast::system_error(*result);
  return beast::buffers_to_string(buffer_.data());
}

bridge::Object WsClient::readFrame() {
  auto value = bridge::json::parse(read());
  if (!value.is_object()) throw std::runtime_error("frame is not an object");
  return std::move(value.as_object());
}

bridge::Object WsClient::readJson() {
  while (!backlog_.empty()) {
    auto frame = std::move(backlog_.front());
    backlog_.pop_front();
    if (frame.at("type") != "event") return frame;
  }
  for (;;) {
    auto frame = readFrame();
    if (frame.at("type") != "event") return frame;
  }
}

// Searches the backlog first, then the socket. An event can match as it arrives but is dropped
// otherwise. The 20 s limit holds for each read, not for the whole search.
bridge::Object WsClient::readUntil(const std::function<bool(const bridge::Object&)>& match) {
  for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
    if (match(*it)) {
      auto frame = std::move(*it);
      backlog_.erase(it);
      return frame;
    }
  }
  for (;;) {
    auto frame = readFrame();
    if (match(frame)) return frame;
    if (frame.at("type") != "event") backlog_.push_back(std::move(frame));
  }
}

bridge::Object WsClient::answerTo(std::int64_t id) {
  return readUntil([id](const bridge::Object& f) {
    const auto* type = f.if_contains("type");
    const auto* fid = f.if_contains("id");
    return type != nullptr && (*type == "resolve" || *type == "reject") && fid != nullptr && fid->is_int64() &&
           fid->get_int64() == id;
  });
}

// Answers may come in another order: if the one to call 2 arrives while waiting for call 1, it
// stays in the backlog for answerTo(2). Ids must differ, or an older unread answer would match.
bridge::Object WsClient::call(std::int64_t id, const std::string& plugin, const std::string& method,
                              bridge::Object options) {
  sendJson(bridge::Object{{"type", "call"}, {"id", id}, {"plugin", plugin}, {"method", method}, {"options", options}});
  return answerTo(id);
}

void WsClient::close() {
  // The error is ignored because the host may already have ended the connection.
  beast::error_code ec;
  ws_.close(websocket::close_code::normal, ec);
}

}  // namespace velnor::host::testing
