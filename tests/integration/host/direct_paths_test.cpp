// Answers and events written straight by the thread that has them, through the real transports:
// with events from several threads at once, every call is answered once and every thread's
// events arrive whole and in order.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bridge/plugin.h"
#include "host/stdio_transport.h"
#include "tests/integration/host/host_harness.h"

namespace velnor::host::testing {
namespace {

constexpr int kThreads = 4;
constexpr int kEvents = 1500;  // per thread
constexpr int kCalls = 400;

// `chatter` starts threads that each send numbered events; `ping` answers at once.
class ChatterPlugin : public bridge::Plugin {
 public:
  explicit ChatterPlugin(bridge::PluginContext context) : Plugin(std::move(context)) {
    addMethod("ping", [](const bridge::Call& call) { call->resolve(); });
    addMethod("chatter", [this](const bridge::Call& call) {
      for (int t = 0; t < kThreads; ++t) {
        threads_.emplace_back([this, t] {
          for (int i = 0; i < kEvents; ++i) {
            notifyListeners("line",
                            bridge::Object{{"thread", t}, {"seq", i}, {"text", std::string(40 + i % 200, 'x')}});
          }
        });
      }
      call->resolve();
    });
  }
  ~ChatterPlugin() override {
    for (auto& thread : threads_) thread.join();
  }
  std::string identifier() const override { return "ChatterPlugin"; }
  std::string jsName() const override { return "Chatter"; }

 private:
  std::vector<std::thread> threads_;
};

void addChatter(bridge::Registry& registry) {
  registry.add("ChatterPlugin", [](bridge::PluginContext c) { return std::make_shared<ChatterPlugin>(std::move(c)); });
}

std::string callText(std::int64_t id, const char* method) {
  return R"({"type":"call","id":)" + std::to_string(id) + R"(,"plugin":"Chatter","method":")" + method + "\"}";
}

// Checks frames as they come: answers once each, events whole and in order per thread.
struct Tally {
  std::set<std::int64_t> answered;
  std::map<std::int64_t, std::int64_t> nextSeq;
  int events = 0;

  // True when the frame answers call `id`.
  bool take(const bridge::Object& frame, std::int64_t id) {
    const auto& type = frame.at("type");
    if (type == "event" && frame.at("plugin") == "Chatter") {
      const auto& data = frame.at("data").as_object();
      const auto thread = data.at("thread").as_int64();
      const auto seq = data.at("seq").as_int64();
      EXPECT_EQ(seq, nextSeq[thread]) << "thread " << thread;
      nextSeq[thread] = seq + 1;
      EXPECT_EQ(data.at("text").as_string().size(), static_cast<std::size_t>(40 + seq % 200));
      ++events;
      return false;
    }
    if (type != "resolve") return false;
    const auto answer = frame.at("id").as_int64();
    EXPECT_TRUE(answered.insert(answer).second) << "answered twice: " << answer;
    return answer == id;
  }
};

// Calls one at a time while the events flow, then reads the rest of the events.
template <class Write, class Read>
void exercise(Write write, Read read) {
  Tally tally;
  write(callText(1, "chatter"));
  while (!tally.take(read(), 1)) {
  }
  for (std::int64_t id = 2; id < 2 + kCalls; ++id) {
    write(callText(id, "ping"));
    while (!tally.take(read(), id)) {
    }
  }
  while (tally.events < kThreads * kEvents) tally.take(read(), 0);
  EXPECT_EQ(tally.answered.size(), static_cast<std::size_t>(kCalls + 1));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(tally.nextSeq[t], kEvents);
}

TEST(DirectPathsTest, WebSocketCallsBesideEventsFromOtherThreads) {
  InProcessHost host(addChatter);
  auto client = WsClient::open(host);
  client->readJson();  // the scene's start
  exercise([&](const std::string& frame) { client->send(frame); }, [&] { return client->readFrame(); });
}

TEST(DirectPathsTest, StdioCallsBesideEventsFromOtherThreads) {
  InProcessHost host(addChatter);
  int toHost[2];
  int fromHost[2];
  ASSERT_EQ(::pipe(toHost), 0);
  ASSERT_EQ(::pipe(fromHost), 0);
  std::thread transport([&] {
    StdioTransport stdio(host.app(), toHost[0], fromHost[1]);
    stdio.run();
    ::close(fromHost[1]);
  });
  std::string pending;
  auto readLine = [&]() -> bridge::Object {
    for (;;) {
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        auto frame = bridge::json::parse(pending.substr(0, nl)).as_object();
        pending.erase(0, nl + 1);
        return frame;
      }
      // A host that stops answering fails the test instead of hanging it.
      pollfd ready{fromHost[0], POLLIN, 0};
      if (::poll(&ready, 1, 10000) != 1) throw std::runtime_error("no output from the host");
      char buffer[65536];
      const ssize_t n = ::read(fromHost[0], buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("the host's output ended");
      pending.append(buffer, static_cast<std::size_t>(n));
    }
  };
  auto write = [&](const std::string& frame) {
    const std::string line = frame + "\n";
    ASSERT_EQ(::write(toHost[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  EXPECT_EQ(readLine().at("type"), "hello");
  EXPECT_EQ(readLine().at("type"), "scene");
  exercise(write, readLine);
  ::close(toHost[1]);
  transport.join();
  ::close(toHost[0]);
  ::close(fromHost[0]);
}

}  // namespace
}  // namespace velnor::host::testing
