// Bridge speed through the real transports: small calls per second over WebSocket and stdio,
// and event throughput (32 KiB base64 payloads) to a local WebSocket client.
// Run a Release build: ninja bridge_bench && ./bench/bridge/bridge_bench [ws] [stdio] [events]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "bridge/plugin.h"
#include "host/app_delegate.h"
#include "host/http_server.h"
#include "host/stdio_transport.h"
#include "platform/base64.h"
#include "plugins/catalog.h"

namespace {

using namespace velnor;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayloadBytes = 32 * 1024;  // of base64 text per event

// Bench-only: emits `count` events of a 32 KiB base64 payload each, from its own thread, as a
// session's reader would: encoded afresh for each event, or once when `encodeOnce` is set (to
// see what the bridge and transport alone reach).
class BenchPlugin : public bridge::Plugin {
 public:
  explicit BenchPlugin(bridge::PluginContext context) : Plugin(std::move(context)) {
    addMethod("emit", [this](bridge::Call call) {
      const auto count = call->getInt("count").value_or(0);
      const bool encodeOnce = call->getBool("encodeOnce", false);
      if (worker_.joinable()) worker_.join();
      worker_ = std::thread([this, count, encodeOnce] {
        std::string raw(kPayloadBytes / 4 * 3, '\0');
        std::mt19937 random(7);
        for (auto& c : raw) c = static_cast<char>(random());
        const std::string once = platform::base64Encode(raw);
        for (std::int64_t i = 0; i < count; ++i) {
          raw[0] = static_cast<char>(i);
          notifyListeners("data",
                          bridge::Object{{"seq", i}, {"data", encodeOnce ? once : platform::base64Encode(raw)}});
        }
      });
      call->resolve();
    });
  }
  ~BenchPlugin() override {
    if (worker_.joinable()) worker_.join();
  }
  std::string identifier() const override { return "BenchPlugin"; }
  std::string jsName() const override { return "Bench"; }

 private:
  std::thread worker_;
};

std::string callFrame(std::int64_t id) {
  return R"({"type":"call","id":)" + std::to_string(id) + R"(,"plugin":"AppInfo","method":"get"})";
}

bool isAnswer(std::string_view frame) {
  return frame.starts_with(R"({"type":"resolve")") || frame.starts_with(R"({"type":"reject")");
}

struct TempDir {
  TempDir() : path(std::filesystem::temp_directory_path() / ("velnor-bench-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

class WsClient {
 public:
  WsClient(const host::HttpServer& server) : ws_(ioc_) {
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
    const std::string origin = server.origin();
    ws_.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    ws_.handshake("127.0.0.1:" + std::to_string(server.port()), "/bridge?token=" + server.token());
    ws_.text(true);
    // hello, and the scene's start
    read();
    read();
  }
  std::string_view read() {
    buffer_.clear();
    ws_.read(buffer_);
    const auto data = buffer_.cdata();
    return {static_cast<const char*>(data.data()), data.size()};
  }
  void write(const std::string& frame) { ws_.write(net::buffer(frame)); }

 private:
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
};

// Calls with `window` of them in flight; returns calls per second.
template <class Write, class Read>
double runCalls(std::int64_t total, std::int64_t window, Write write, Read readAnswer) {
  const auto start = Clock::now();
  std::int64_t sent = 0;
  std::int64_t answered = 0;
  while (sent < window && sent < total) write(callFrame(++sent));
  while (answered < total) {
    readAnswer();
    ++answered;
    if (sent < total) write(callFrame(++sent));
  }
  const std::chrono::duration<double> took = Clock::now() - start;
  return static_cast<double>(total) / took.count();
}

void benchWebSocket(host::HttpServer& server) {
  WsClient client(server);
  auto readAnswer = [&] {
    while (!isAnswer(client.read())) {
    }
  };
  runCalls(
      2000, 16, [&](const std::string& f) { client.write(f); }, readAnswer);  // warm-up
  const double serial = runCalls(
      20000, 1, [&](const std::string& f) { client.write(f); }, readAnswer);
  const double pipelined = runCalls(
      200000, 64, [&](const std::string& f) { client.write(f); }, readAnswer);
  std::printf("WebSocket calls (AppInfo.get): %.0f calls/s one at a time, %.0f calls/s with 64 in flight\n", serial,
              pipelined);
}

void benchEvents(host::HttpServer& server, bool encodeOnce) {
  WsClient client(server);
  constexpr std::int64_t kEvents = 20000;  // 640 MiB of payload
  client.write(R"({"type":"call","id":1,"plugin":"Bench","method":"emit","options":{"count":)" +
               std::to_string(kEvents) + R"(,"encodeOnce":)" + (encodeOnce ? "true" : "false") + "}}");
  const auto start = Clock::now();
  std::int64_t events = 0;
  std::size_t frameBytes = 0;
  while (events < kEvents) {
    const auto frame = client.read();
    if (frame.starts_with(R"({"type":"event","plugin":"Bench")")) {
      ++events;
      frameBytes += frame.size();
    }
  }
  const std::chrono::duration<double> took = Clock::now() - start;
  const double payloadMB = static_cast<double>(kEvents * kPayloadBytes) / 1e6;
  std::printf(
      "WebSocket events (%s): %lld x 32 KiB base64 payload in %.2f s = %.0f MB/s of payload (%.0f MB/s of frames)\n",
      encodeOnce ? "payload encoded once" : "encoded per event", static_cast<long long>(kEvents), took.count(),
      payloadMB / took.count(), static_cast<double>(frameBytes) / 1e6 / took.count());
}

void benchStdio(host::AppDelegate& app) {
  int toHost[2];
  int fromHost[2];
  if (::pipe(toHost) != 0 || ::pipe(fromHost) != 0) throw std::runtime_error("pipe");
  std::thread transport([&] {
    host::StdioTransport stdio(app, toHost[0], fromHost[1]);
    stdio.run();
    ::close(fromHost[1]);
  });
  std::string pending;
  auto readLine = [&]() -> std::string {
    for (;;) {
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
      }
      char buf[65536];
      const ssize_t n = ::read(fromHost[0], buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("stdio output ended");
      pending.append(buf, static_cast<std::size_t>(n));
    }
  };
  auto write = [&](const std::string& frame) {
    const std::string line = frame + "\n";
    if (::write(toHost[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("stdio write failed");
    }
  };
  auto readAnswer = [&] {
    while (!isAnswer(readLine())) {
    }
  };
  readLine();  // hello
  runCalls(2000, 16, write, readAnswer);
  const double serial = runCalls(20000, 1, write, readAnswer);
  const double pipelined = runCalls(200000, 64, write, readAnswer);
  std::printf("stdio calls (AppInfo.get):     %.0f calls/s one at a time, %.0f calls/s with 64 in flight\n", serial,
              pipelined);
  ::close(toHost[1]);
  transport.join();
  ::close(toHost[0]);
  ::close(fromHost[0]);
}

}  // namespace

int main(int argc, char** argv) {
  // Optional: the parts to run (ws, stdio, events); all by default.
  auto wanted = [&](std::string_view part) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
      if (argv[i] == part) return true;
    }
    return false;
  };
  std::signal(SIGPIPE, SIG_IGN);
  bridge::Registry registry;
  plugins::registerPlugins(registry);
  registry.add("BenchPlugin", [](bridge::PluginContext c) { return std::make_shared<BenchPlugin>(std::move(c)); });
  TempDir data;
  host::AppDelegate app(registry, data.path, {});
  if (auto launched = app.didFinishLaunching(); !launched) {
    std::fprintf(stderr, "%s\n", launched.error().message.c_str());
    return 1;
  }
  host::HttpServer server(app, host::ServerConfig{0, std::filesystem::temp_directory_path()});
  if (auto started = server.start(); !started) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    return 1;
  }
  if (wanted("ws")) benchWebSocket(server);
  if (wanted("stdio")) benchStdio(app);
  if (wanted("events")) {
    benchEvents(server, false);
    benchEvents(server, true);
  }
  server.stop();
  return 0;
}
