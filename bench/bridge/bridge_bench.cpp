// Bridge speed through the real transports: small calls per second over WebSocket and stdio (one
// at a time, side by side with a pipe ping-pong between two processes, the floor of any round
// trip here; and 64 in flight), a keystroke's echo (a call whose data comes back as an event from
// another thread, as an SSH session's output does), and event throughput (32 KiB base64 payloads)
// to a local WebSocket client.
// Run a Release build: ninja bridge_bench && ./bench/bridge/bridge_bench [ws] [stdio] [events]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bridge/pingpong.h"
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

constexpr std::size_t kPayloadBytes = std::size_t{32} * 1024;  // of base64 text per event

// Bench-only. `emit`: `count` events of a 32 KiB base64 payload each, from its own thread, as a
// session's reader would: encoded afresh for each event, or once when `encodeOnce` is set (to
// see what the bridge and transport alone reach). `ping`: answers at once (the bridge alone).
// `write`: its `data` comes back as a termData event from the plugin's echo thread, as a
// terminal's echo comes from an SSH session's reader.
class BenchPlugin : public bridge::Plugin {
 public:
  explicit BenchPlugin(bridge::PluginContext context) : Plugin(std::move(context)) {
    addMethod("ping", [](const bridge::Call& call) { call->resolve(); });
    addMethod("write", [this](const bridge::Call& call) {
      {
        std::lock_guard lock(echoMutex_);
        echoes_.push_back(call->getString("data", ""));
      }
      echoReady_.notify_one();
      call->resolve();
    });
    echo_ = std::thread([this] { runEcho(); });
    addMethod("emit", [this](const bridge::Call& call) {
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
    {
      std::lock_guard lock(echoMutex_);
      stopping_ = true;
    }
    echoReady_.notify_one();
    echo_.join();
    if (worker_.joinable()) worker_.join();
  }
  std::string identifier() const override { return "BenchPlugin"; }
  std::string jsName() const override { return "Bench"; }

 private:
  void runEcho() {
    for (;;) {
      std::string data;
      {
        std::unique_lock lock(echoMutex_);
        echoReady_.wait(lock, [this] { return stopping_ || !echoes_.empty(); });
        if (echoes_.empty()) return;
        data = std::move(echoes_.front());
        echoes_.pop_front();
      }
      notifyListeners("termData", bridge::Object{{"sessionId", "bench"}, {"data", std::move(data)}});
    }
  }

  std::thread worker_;
  std::mutex echoMutex_;  // guards echoes_, stopping_
  std::condition_variable echoReady_;
  std::deque<std::string> echoes_;
  bool stopping_ = false;
  std::thread echo_;
};

// A small call: AppInfo.get (what a page asks most) or Bench.ping (the bridge alone).
struct SmallCall {
  const char* plugin;
  const char* method;
};
constexpr SmallCall kAppInfo{"AppInfo", "get"};
constexpr SmallCall kPing{"Bench", "ping"};

std::string callFrame(SmallCall call, std::int64_t id) {
  return R"({"type":"call","id":)" + std::to_string(id) + R"(,"plugin":")" + call.plugin + R"(","method":")" +
         call.method + R"("})";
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

// The page's end of a transport.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void write(const std::string& frame) = 0;
  virtual std::string_view read() = 0;
};

// Calls with `window` of them in flight; returns calls per second.
double runCalls(Peer& peer, SmallCall call, std::int64_t total, std::int64_t window) {
  auto readAnswer = [&] {
    while (!isAnswer(peer.read())) {
    }
  };
  const auto start = Clock::now();
  std::int64_t sent = 0;
  std::int64_t answered = 0;
  while (sent < window && sent < total) peer.write(callFrame(call, ++sent));
  while (answered < total) {
    readAnswer();
    ++answered;
    if (sent < total) peer.write(callFrame(call, ++sent));
  }
  const std::chrono::duration<double> took = Clock::now() - start;
  return static_cast<double>(total) / took.count();
}

// Keystrokes one at a time: a `write` call, done when both its answer and the termData echo
// are in. Returns the round trips in microseconds, sorted.
std::vector<double> runEchoes(Peer& peer, int total) {
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(total));
  for (int i = 1; i <= total; ++i) {
    const auto start = Clock::now();
    peer.write(R"({"type":"call","id":)" + std::to_string(i) +
               R"(,"plugin":"Bench","method":"write","options":{"sessionId":"bench","data":"k"}})");
    bool answered = false;
    bool echoed = false;
    while (!answered || !echoed) {
      const auto frame = peer.read();
      answered = answered || isAnswer(frame);
      echoed = echoed || frame.starts_with(R"({"type":"event","plugin":"Bench","event":"termData")");
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  return micros;
}

double percentile(const std::vector<double>& sorted, double p) {
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

constexpr int kPingPongRounds = 20000;

// The floor measured right before the transport's own figures, on the same link kind.
struct Floor {
  double free = 0;
  double apart = 0;
};

Floor measureFloor(bench::PingPongLink link) {
  return {bench::pingPong(link, bench::PingPongCores::free, kPingPongRounds),
          bench::pingPong(link, bench::PingPongCores::apart, kPingPongRounds)};
}

void printFloor(const char* name, Floor floor) {
  std::printf("  %-15s %7.0f round trips/s (%5.1f us) where the scheduler puts them, %7.0f/s (%5.1f us) on two cores\n",
              name, floor.free, 1e6 / floor.free, floor.apart, 1e6 / floor.apart);
}

void benchTransport(const char* name, Peer& peer) {
  runCalls(peer, kAppInfo, 2000, 16);  // warm-up
  const Floor pipe = measureFloor(bench::PingPongLink::pipe);
  const double serialApp = runCalls(peer, kAppInfo, 20000, 1);
  const double serialPing = runCalls(peer, kPing, 20000, 1);
  const double pipelinedApp = runCalls(peer, kAppInfo, 200000, 64);
  const double pipelinedPing = runCalls(peer, kPing, 200000, 64);
  const auto echoes = runEchoes(peer, 20000);
  const Floor tcp = measureFloor(bench::PingPongLink::tcp);
  std::printf("%s\n", name);
  printFloor("pipe ping-pong:", pipe);
  printFloor("TCP ping-pong:", tcp);
  std::printf(
      "  one at a time:  AppInfo.get %7.0f calls/s, Bench.ping %7.0f calls/s = %.2fx / %.2fx of the pipe ping-pong\n",
      serialApp, serialPing, serialApp / pipe.free, serialApp / pipe.apart);
  std::printf("  64 in flight:   AppInfo.get %7.0f calls/s, Bench.ping %7.0f calls/s\n", pipelinedApp, pipelinedPing);
  std::printf("  keystroke echo (write, termData from another thread): p50 %.1f us, p99 %.1f us\n",
              percentile(echoes, 0.5), percentile(echoes, 0.99));
}

class WsPeer final : public Peer {
 public:
  explicit WsPeer(const host::HttpServer& server) : client_(server) {}
  void write(const std::string& frame) override { client_.write(frame); }
  std::string_view read() override { return client_.read(); }

 private:
  WsClient client_;
};

void benchWebSocket(host::HttpServer& server) {
  WsPeer peer(server);
  benchTransport("WebSocket", peer);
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

// The peer on the far end of a stdio scene's pipes.
class StdioPeer final : public Peer {
 public:
  StdioPeer(int in, int out) : in_(in), out_(out) {}
  void write(const std::string& frame) override {
    const std::string line = frame + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("stdio write failed");
    }
  }
  std::string_view read() override {
    pending_.erase(0, taken_);
    taken_ = 0;
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        taken_ = nl + 1;
        return std::string_view(pending_).substr(0, nl);
      }
      char buf[65536];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("stdio output ended");
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int in_;
  int out_;
  std::string pending_;
  std::size_t taken_ = 0;  // bytes of pending_ handed out by the last read()
};

void benchStdio(host::AppDelegate& app) {
  int toHost[2];
  int fromHost[2];
  if (::pipe(toHost) != 0 || ::pipe(fromHost) != 0) throw std::runtime_error("pipe");
  std::thread transport([&] {
    host::StdioTransport stdio(app, toHost[0], fromHost[1]);
    stdio.run();
    ::close(fromHost[1]);
  });
  {
    StdioPeer peer(toHost[1], fromHost[0]);
    peer.read();  // hello
    benchTransport("stdio", peer);
  }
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
