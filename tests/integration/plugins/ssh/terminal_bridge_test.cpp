// A real interactive terminal through the WebSocket bridge of an in-process host, driven like
// the page drives it: connect, wait for ready, type, read the output, resize, exit.
#include <gtest/gtest.h>

#include <string>

#include "platform/base64.h"
#include "tests/fixtures/ssh_servers.h"
#include "tests/integration/host/host_harness.h"

namespace velnor::host::testing {
namespace {

// A missing key or a value that is not a string gives "", so comparisons simply fail and unrelated
// frames can be passed in.
std::string str(const bridge::Object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : "";
}

// The page's side of one terminal: frames read one by one, output kept decoded.
class Terminal {
 public:
  explicit Terminal(WsClient& ws) : ws_(ws) {}
  // Reads frames until an Ssh event of this session satisfies `match`.
  bridge::Object until(const std::function<bool(const std::string&, const bridge::Object&)>& match) {
    for (;;) {
      auto frame = ws_.readFrame();
      if (str(frame, "type") != "event" || str(frame, "plugin") != "Ssh") continue;
      const auto& data = frame.at("data").as_object();
      if (str(data, "sessionId") != "web") continue;
      const std::string event = str(frame, "event");
      // Decoded before match is called, so the predicate already sees the text of the current
      // frame. Output that arrives while waiting for a status is collected too.
      if (event == "termData") {
        auto bytes = platform::base64DecodeStrict(str(data, "data"));
        if (bytes) output.append(bytes->begin(), bytes->end());
      }
      if (match(event, data)) return data;
    }
  }
  bridge::Object status() {
    return until([](const std::string& event, const bridge::Object&) { return event == "status"; });
  }
  void awaitOutput(const std::string& needle) {
    // The text may have come with an earlier frame: "30 100" and "42Y" can arrive together.
    // Without this check the second wait would need one more event, which may never come.
    if (output.find(needle) != std::string::npos) return;
    until([&](const std::string&, const bridge::Object&) { return output.find(needle) != std::string::npos; });
  }
  std::string output;

 private:
  // Only a reference, so the client must outlive this object.
  WsClient& ws_;
};

TEST(SshTerminalBridge, ARealTerminalThroughTheWebSocket) {
  if (auto why = velnor::testing::serversUnavailable()) GTEST_SKIP() << *why;
  velnor::testing::SshdServer sshd;
  const auto& account = velnor::testing::testAccount();
  InProcessHost host;
  auto ws = WsClient::open(host);
  ASSERT_TRUE(ws);
  Terminal terminal(*ws);
  auto call = [&](std::int64_t id, const std::string& method, bridge::Object options) {
    ws->sendJson(
        bridge::Object{{"type", "call"}, {"id", id}, {"plugin", "Ssh"}, {"method", method}, {"options", options}});
  };
  call(1, "connect",
       {{"sessionId", "web"},
        {"host", "127.0.0.1"},
        {"port", sshd.port()},
        {"username", account.user},
        {"password", account.password},
        {"cols", 100},
        {"rows", 30}});
  // Takes the first status out of the stream, so that the next call to status() returns the one
  // that follows it.
  EXPECT_EQ(str(terminal.status(), "code"), "connecting");
  auto ready = terminal.status();
  ASSERT_EQ(str(ready, "state"), "ready") << bridge::json::serialize(ready);
  // "42Y" is not part of the typed line, so an echo cannot satisfy the wait. stty prints rows
  // first, hence "30 100" for 100 columns and 30 rows.
  call(2, "write", {{"sessionId", "web"}, {"data", "stty size; echo $((7*6))Y\n"}});
  terminal.awaitOutput("30 100");
  terminal.awaitOutput("42Y");
  call(3, "resize", {{"sessionId", "web"}, {"cols", 80}, {"rows", 25}});
  call(4, "write", {{"sessionId", "web"}, {"data", "stty size\n"}});
  // Earlier output is still in the buffer, so the new size has to differ from the first one for
  // this to prove that the resize took effect.
  terminal.awaitOutput("25 80");
  call(5, "write", {{"sessionId", "web"}, {"data", "exit\n"}});
  auto last = terminal.status();
  EXPECT_EQ(bridge::json::serialize(last), R"({"sessionId":"web","state":"disconnected","code":"session-ended"})");
  ws->close();
}

}  // namespace
}  // namespace velnor::host::testing
