// TcpPlugin against real sockets on loopback, peers made by the test.

#include "plugins/tcp/tcp_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/base64.h"
#include "tests/fixtures/tcp_peers.h"
#include "tests/integration/plugins/tcp/tcp_harness.h"

namespace velnor::testing {
namespace {

using namespace std::chrono_literals;
using bridge::Object;

std::string b64(std::string_view s) { return platform::base64Encode(s); }

std::string decoded(const Entry& e) {
  auto bytes = platform::base64DecodeStrict(e.data.at("data").as_string());
  EXPECT_TRUE(bytes.has_value()) << e.text();
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

Object connectArgs(std::string id, std::uint16_t port, std::int64_t epoch = 0, std::string host = "127.0.0.1") {
  return Object{{"sessionId", id}, {"host", host}, {"port", port}, {"epoch", epoch}, {"connectTimeoutMs", 5000}};
}

class TcpSocketTest : public ::testing::Test {
 protected:
  // Connects and waits until the call resolves; returns the answer.
  Entry connect(const Object& args) {
    Entry answer = tcp.callAndWait("connect", args);
    EXPECT_TRUE(answer.resolved) << answer.text();
    return answer;
  }

  void expectConnected(const Entry& answer, const std::string& id, bool connected) {
    EXPECT_EQ(answer.data, (Object{{"sessionId", id}, {"connected", connected}})) << answer.text();
  }

  // Collects the echoed bytes of `id` from `from` on until `size` bytes have arrived.
  std::string echoed(const std::string& id, std::size_t size, std::size_t from = 0) {
    std::string got;
    while (got.size() < size) {
      auto at = tcp.timeline().waitFor(eventOf("tcpData", id), 10s, from);
      if (!at) {
        ADD_FAILURE() << "echo stalled at " << got.size() << " of " << size;
        break;
      }
      Entry e = tcp.timeline().at(*at);
      std::string chunk = decoded(e);
      EXPECT_GE(chunk.size(), 1u);
      EXPECT_LE(chunk.size(), 65536u);
      got += chunk;
      from = *at + 1;
    }
    return got;
  }

  // Events of `id` seen so far.
  std::vector<Entry> eventsOf(const std::string& id) {
    std::vector<Entry> out;
    for (auto& e : tcp.timeline().snapshot()) {
      if (e.isEvent && e.data.at("sessionId").as_string() == id) out.push_back(e);
    }
    return out;
  }

  TcpHarness tcp;
};

TEST_F(TcpSocketTest, ReadyThenDataBothWaysThenDisconnect) {
  TestServer echo(TestServer::Mode::echo);
  Entry answer = connect(connectArgs("s1", echo.port(), 7));
  expectConnected(answer, "s1", true);

  // The ready event goes out before the connect call resolves.
  auto ready = tcp.timeline().waitFor(statusOf("s1", "ready"), 0ms);
  auto resolved = tcp.timeline().waitFor(answerOf("connect#0"), 0ms);
  ASSERT_TRUE(ready && resolved);
  EXPECT_LT(*ready, *resolved);
  EXPECT_EQ(tcp.timeline().at(*ready).data, (Object{{"sessionId", "s1"}, {"epoch", 7}, {"state", "ready"}}));

  EXPECT_TRUE(tcp.callAndWait("write", {{"sessionId", "s1"}, {"data", b64("hello")}}).resolved);
  EXPECT_EQ(echoed("s1", 5), "hello");

  // Larger than one chunk, with a line break in the base64 that decoding skips.
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  std::string text = b64(big);
  text.insert(100, "\r\n");
  const std::size_t mark = tcp.timeline().snapshot().size();
  EXPECT_TRUE(tcp.callAndWait("write", {{"sessionId", "s1"}, {"data", text}}).resolved);
  EXPECT_EQ(echoed("s1", big.size(), mark), big);

  Entry bye = tcp.callAndWait("disconnect", {{"sessionId", "s1"}});
  EXPECT_TRUE(bye.resolved);
  EXPECT_EQ(bye.data, Object{});
  auto end = tcp.timeline().waitFor(statusOf("s1", "disconnected", "disconnected-by-user"));
  ASSERT_TRUE(end) << tcp.timeline().dump();
  EXPECT_EQ(tcp.timeline().at(*end).data,
            (Object{{"sessionId", "s1"}, {"epoch", 7}, {"state", "disconnected"}, {"code", "disconnected-by-user"}}));
  for (const auto& e : eventsOf("s1")) EXPECT_EQ(e.data.at("epoch").as_int64(), 7) << e.text();
}

TEST_F(TcpSocketTest, WritesBeforeReadyGoOutOnceConnected) {
  TestServer echo(TestServer::Mode::echo);
  // On loopback the writes nearly always reach the socket before the handshake completes.
  tcp.call("connect", connectArgs("early", echo.port()), "pending");
  EXPECT_TRUE(tcp.callAndWait("write", {{"sessionId", "early"}, {"data", b64("first ")}}).resolved);
  EXPECT_TRUE(tcp.callAndWait("write", {{"sessionId", "early"}, {"data", b64("second")}}).resolved);
  EXPECT_EQ(echoed("early", 12), "first second");
}

TEST_F(TcpSocketTest, PeerFinalDataThenCloseReportsConnectionClosedAfterData) {
  TestServer farewell(TestServer::Mode::farewell, "last words");
  connect(connectArgs("f", farewell.port(), 3));
  auto closed = tcp.timeline().waitFor(statusOf("f", "disconnected", "connection-closed"));
  ASSERT_TRUE(closed) << tcp.timeline().dump();

  std::string data;
  for (const auto& e : eventsOf("f")) {
    if (e.name == "tcpData") data += decoded(e);
  }
  EXPECT_EQ(data, "last words");
  auto events = eventsOf("f");
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.back().data.at("code").as_string(), "connection-closed");
  EXPECT_EQ(events.back().data.at("epoch").as_int64(), 3);
  EXPECT_EQ(events.back().data.size(), 4u);

  // Finished is final: a later write finds no socket (its answer says so), so nothing can follow.
  EXPECT_TRUE(tcp.callAndWait("write", {{"sessionId", "f"}, {"data", b64("late")}}).resolved);
  EXPECT_EQ(eventsOf("f").size(), events.size()) << tcp.timeline().dump();
}

TEST_F(TcpSocketTest, RefusedPortReportsNetworkErrorThenResolvesFalse) {
  RefusedPort refused;
  Entry answer = connect(connectArgs("r", refused.port(), 9));
  expectConnected(answer, "r", false);
  auto events = eventsOf("r");
  ASSERT_EQ(events.size(), 1u) << tcp.timeline().dump();
  EXPECT_EQ(events[0].data, (Object{{"sessionId", "r"},
                                    {"epoch", 9},
                                    {"state", "error"},
                                    {"code", "network-error"},
                                    {"detail", "Connection refused"}}));
}

TEST_F(TcpSocketTest, UnknownHostReportsTheResolverText) {
  Entry answer = connect(connectArgs("n", 80, 0, "no-such-host.invalid"));
  expectConnected(answer, "n", false);
  auto events = eventsOf("n");
  ASSERT_EQ(events.size(), 1u) << tcp.timeline().dump();
  EXPECT_EQ(events[0].data.at("code").as_string(), "network-error");
  EXPECT_FALSE(events[0].data.at("detail").as_string().empty());
}

TEST_F(TcpSocketTest, TimeoutAgainstBlackhole) {
  Blackhole hole;
  Object args = connectArgs("t", hole.port(), 4);
  args["connectTimeoutMs"] = 1000;
  const auto started = std::chrono::steady_clock::now();
  Entry answer = connect(args);
  const auto took = std::chrono::steady_clock::now() - started;
  expectConnected(answer, "t", false);
  EXPECT_GE(took, 950ms);
  auto events = eventsOf("t");
  ASSERT_EQ(events.size(), 1u) << tcp.timeline().dump();
  EXPECT_EQ(events[0].data, (Object{{"sessionId", "t"},
                                    {"epoch", 4},
                                    {"state", "error"},
                                    {"code", "network-error"},
                                    {"detail", "connect timed out"}}));
}

TEST_F(TcpSocketTest, HostNamesAndLiteralsConnect) {
  TestServer v4(TestServer::Mode::echo);
  TestServer v6(TestServer::Mode::echo, {}, /*ipv6=*/true);
  struct Case {
    std::string host;
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1", v4.port()},
      {" \t127.0.0.1\t ", v4.port()},
      {"::1", v6.port()},
      // Every address of the name is tried until one answers.
      {"localhost", v4.port()},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "h" + std::to_string(n++);
    Entry answer = connect(connectArgs(id, c.port, 0, c.host));
    EXPECT_EQ(answer.data.at("connected"), true) << "host '" << c.host << "'\n" << tcp.timeline().dump();
  }
}

TEST_F(TcpSocketTest, ReplacingAPendingSocketSilencesItAndResolvesItsConnectFalse) {
  Blackhole hole;
  TestServer echo(TestServer::Mode::echo);
  tcp.call("connect", connectArgs("x", hole.port(), 1), "old");
  Entry fresh = connect(connectArgs("x", echo.port(), 2));
  expectConnected(fresh, "x", true);
  auto old = tcp.timeline().waitFor(answerOf("old"));
  ASSERT_TRUE(old);
  expectConnected(tcp.timeline().at(*old), "x", false);

  EXPECT_TRUE(tcp.callAndWait("write", {{"sessionId", "x"}, {"data", b64("new")}}).resolved);
  EXPECT_EQ(echoed("x", 3), "new");
  for (const auto& e : eventsOf("x")) EXPECT_EQ(e.data.at("epoch").as_int64(), 2) << e.text();
}

TEST_F(TcpSocketTest, ReplacingAReadySocketSilencesIt) {
  TestServer echo(TestServer::Mode::echo);
  connect(connectArgs("y", echo.port(), 1));
  connect(connectArgs("y", echo.port(), 2));
  EXPECT_TRUE(tcp.callAndWait("write", {{"sessionId", "y"}, {"data", b64("ping")}}).resolved);
  EXPECT_EQ(echoed("y", 4), "ping");
  EXPECT_TRUE(tcp.callAndWait("disconnect", {{"sessionId", "y"}}).resolved);
  // The old socket was closed when it was replaced, long before the new one's end.
  ASSERT_TRUE(tcp.timeline().waitFor(statusOf("y", "disconnected")));
  int endsOfOld = 0;
  for (const auto& e : eventsOf("y"))
    endsOfOld +=
        e.data.at("epoch").as_int64() == 1 && e.name == "tcpStatus" && e.data.at("state").as_string() != "ready";
  EXPECT_EQ(endsOfOld, 0) << tcp.timeline().dump();
}

TEST_F(TcpSocketTest, DisconnectWhileConnecting) {
  Blackhole hole;
  tcp.call("connect", connectArgs("d", hole.port(), 5), "pending");
  EXPECT_TRUE(tcp.callAndWait("disconnect", {{"sessionId", "d"}}).resolved);
  auto answer = tcp.timeline().waitFor(answerOf("pending"));
  ASSERT_TRUE(answer);
  expectConnected(tcp.timeline().at(*answer), "d", false);
  auto events = eventsOf("d");
  ASSERT_EQ(events.size(), 1u) << tcp.timeline().dump();
  EXPECT_EQ(events[0].data,
            (Object{{"sessionId", "d"}, {"epoch", 5}, {"state", "disconnected"}, {"code", "disconnected-by-user"}}));
  auto status = tcp.timeline().waitFor(statusOf("d", "disconnected"), 0ms);
  EXPECT_LT(*status, *answer);
}

TEST_F(TcpSocketTest, BacklogOfExactlyTheLimitIsAcceptedOneByteMoreOverflows) {
  TestServer silent(TestServer::Mode::silent);
  connect(connectArgs("o", silent.port(), 6));
  // One message of exactly the limit: the peer never reads, so none of it completes.
  // Base64 of 33,554,432 zero bytes, built without encoding them.
  std::string limit(33554432 / 3 * 4 + 3, 'A');
  limit += "=";
  EXPECT_TRUE(tcp.callAndWait("write", {{"sessionId", "o"}, {"data", std::move(limit)}}).resolved);

  EXPECT_TRUE(tcp.callAndWait("write", {{"sessionId", "o"}, {"data", b64("b")}}).resolved);
  auto overflow = tcp.timeline().waitFor(statusOf("o", "error", "error"));
  ASSERT_TRUE(overflow) << tcp.timeline().dump();
  EXPECT_EQ(tcp.timeline().at(*overflow).data, (Object{{"sessionId", "o"},
                                                       {"epoch", 6},
                                                       {"state", "error"},
                                                       {"code", "error"},
                                                       {"detail", "write queue full (33554432 bytes)"},
                                                       {"reason", "write-overflow"}}));

  // Writes after the end are dropped without a word; ready and the overflow are all there is,
  // so nothing was reported at exactly the limit either.
  EXPECT_TRUE(tcp.callAndWait("write", {{"sessionId", "o"}, {"data", b64("c")}}).resolved);
  EXPECT_EQ(eventsOf("o").size(), 2u) << tcp.timeline().dump();
}

// Sockets to peers that never read: the unsent bytes of all of them together are capped, and
// the socket whose write would pass the cap ends as a full socket does.
TEST_F(TcpSocketTest, UnsentBytesOfAllSocketsTogetherAreCapped) {
  TestServer silent(TestServer::Mode::silent);
  const std::vector<std::string> ids{"s1", "s2", "s3"};
  for (const auto& id : ids) connect(connectArgs(id, silent.port(), 1));
  // 22 MiB each: two fit under the cap of 64 MiB, the third does not.
  const std::size_t bytes = 22u << 20;
  for (const auto& id : ids) {
    std::string data(bytes / 3 * 4, 'A');
    EXPECT_TRUE(tcp.callAndWait("write", {{"sessionId", id}, {"data", std::move(data)}}).resolved);
  }
  const auto anyOverflow = [&](const Entry& e) {
    return std::any_of(ids.begin(), ids.end(),
                       [&](const std::string& id) { return statusOf(id, "error", "error")(e); });
  };
  ASSERT_TRUE(tcp.timeline().waitFor(anyOverflow, 10s)) << tcp.timeline().dump();
  std::vector<std::string> ended;
  for (const auto& id : ids) {
    if (tcp.timeline().waitFor(statusOf(id, "error", "error"), 0ms)) ended.push_back(id);
  }
  ASSERT_EQ(ended.size(), 1u) << tcp.timeline().dump();
  auto overflow = tcp.timeline().waitFor(statusOf(ended[0], "error", "error"), 0ms);
  EXPECT_EQ(tcp.timeline().at(*overflow).data, (Object{{"sessionId", ended[0]},
                                                       {"epoch", 1},
                                                       {"state", "error"},
                                                       {"code", "error"},
                                                       {"detail", "write queue full (67108864 bytes for all sockets)"},
                                                       {"reason", "write-overflow"}}));
  EXPECT_LE(plugins::tcpUnsentBytes(), plugins::kTcpHostWriteQueueLimit);
  // Ended sockets give their share back, sent or not.
  for (const auto& id : ids) EXPECT_TRUE(tcp.callAndWait("disconnect", {{"sessionId", id}}).resolved);
  for (int i = 0; i < 500 && plugins::tcpUnsentBytes() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(plugins::tcpUnsentBytes(), 0);
}

TEST_F(TcpSocketTest, BadBase64RejectedOnlyForALiveSocket) {
  TestServer echo(TestServer::Mode::echo);
  EXPECT_TRUE(tcp.callAndWait("write", {{"sessionId", "nobody"}, {"data", "A"}}).resolved);

  connect(connectArgs("b", echo.port()));
  for (const char* bad : {"A", "QQ", "QUJDRA", "QUJD=RA==", "QQ==QQ=="}) {
    Entry answer = tcp.callAndWait("write", {{"sessionId", "b"}, {"data", bad}});
    EXPECT_FALSE(answer.resolved) << bad;
    EXPECT_EQ(answer.message, "invalid base64") << bad;
  }
  // Empty and all-junk data decode to nothing and are dropped; the socket lives on.
  for (const char* empty : {"", "***"}) {
    EXPECT_TRUE(tcp.callAndWait("write", {{"sessionId", "b"}, {"data", empty}}).resolved) << empty;
  }
  EXPECT_TRUE(tcp.callAndWait("write", {{"sessionId", "b"}, {"data", b64("ok")}}).resolved);
  EXPECT_EQ(echoed("b", 2), "ok");
}

TEST_F(TcpSocketTest, UnloadEndsEverySocket) {
  TestServer echo(TestServer::Mode::echo);
  Blackhole hole;
  connect(connectArgs("u1", echo.port()));
  tcp.call("connect", connectArgs("u2", hole.port()), "pending");
  tcp.plugin().unload();
  ASSERT_TRUE(tcp.timeline().waitFor(statusOf("u1", "disconnected", "disconnected-by-user")));
  ASSERT_TRUE(tcp.timeline().waitFor(statusOf("u2", "disconnected", "disconnected-by-user")));
  auto answer = tcp.timeline().waitFor(answerOf("pending"));
  ASSERT_TRUE(answer);
  expectConnected(tcp.timeline().at(*answer), "u2", false);
}

// The page's transport failing on an event must not leave the connect call unanswered.
TEST(TcpSocketSinkFailure, SocketStillEndsWhenEventsCannotBeSent) {
  RefusedPort refused;
  platform::Dispatcher dispatcher(2);
  bridge::PluginContext context;
  context.emit = [](std::string_view, std::string_view, const Object&) { throw std::runtime_error("sink gone"); };
  context.dispatcher = &dispatcher;
  auto plugin = std::make_shared<plugins::TcpPlugin>(std::move(context));

  std::promise<bridge::CallAnswer> answered;
  auto call = std::make_shared<bridge::PluginCall>("connect", connectArgs("z", refused.port()),
                                                   [&](bridge::CallAnswer a) { answered.set_value(std::move(a)); });
  plugin->pluginMethods().front().invoke(call);
  call.reset();
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  bridge::CallAnswer answer = future.get();
  EXPECT_TRUE(answer.resolved);
  EXPECT_EQ(answer.data, (Object{{"sessionId", "z"}, {"connected", false}}));
  plugin->unload();
  plugin.reset();
  dispatcher.stop();
}

TEST_F(TcpSocketTest, AThousandSocketsAtOnce) {
  constexpr int kSockets = 1000;
  raiseFileLimit(3 * kSockets + 100);
  TestServer echo(TestServer::Mode::echo);
  auto id = [](int i) { return "m" + std::to_string(i); };
  for (int i = 0; i < kSockets; ++i) tcp.call("connect", connectArgs(id(i), echo.port()), id(i));
  auto count = [](const std::string& what) {
    return [what](const std::vector<Entry>& all) {
      return std::count_if(all.begin(), all.end(), [&](const Entry& e) {
               return e.isEvent == (what != "answer") && (what == "answer" || e.name == what);
             }) >= kSockets;
    };
  };
  ASSERT_TRUE(tcp.timeline().waitUntil(count("answer"), 30s)) << "not every connect was answered";
  for (int i = 0; i < kSockets; ++i) tcp.call("write", {{"sessionId", id(i)}, {"data", b64(id(i))}}, "w");
  ASSERT_TRUE(tcp.timeline().waitUntil(count("tcpData"), 30s)) << "not every socket echoed";

  std::map<std::string, std::string> got;
  for (const auto& e : tcp.timeline().snapshot()) {
    if (!e.isEvent && e.name != "w") {
      EXPECT_EQ(e.data.at("connected"), true) << e.text();
    }
    if (e.isEvent && e.name == "tcpData") got[std::string(e.data.at("sessionId").as_string())] += decoded(e);
  }
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kSockets));
  for (const auto& [socket, data] : got) EXPECT_EQ(data, socket);
}

}  // namespace
}  // namespace velnor::testing
