/*
 * Table-driven checks of how the options of a connect call become typed connect arguments. Each
 * row is an options object that goes through read(), which wraps it in a plugin call and hands
 * that to the parser, and the row then names the error or the fields expected. One table holds
 * rejections, one accepted input with its trimming and defaults, and one the limits of the connect
 * timeout. Nothing connects here, so the host is compared as text.
 */
#include "plugins/tcp/tcp_arguments.h"

#include <gtest/gtest.h>

#include <limits>

namespace velnor::plugins::tcp {
namespace {

using namespace std::chrono_literals;
using bridge::Object;

// The answer callback is empty because these tests look at the parser's returned result, not at an
// answer sent to the page.
platform::Result<ConnectArguments> read(Object options) {
  bridge::PluginCall call("connect", std::move(options), [](const bridge::CallAnswer&) {});
  return readConnectArguments(call);
}

// The session id is checked before the target: with both id and host empty, the message is the one
// about the id. Ports must be whole numbers from 1 to 65535. The unsigned 64-bit maximum is in the
// table because cutting it to 16 bits first would give 65535, a valid port.
TEST(TcpConnectArguments, MustFail) {
  struct Case {
    const char* name;
    Object options;
    const char* message;
  } cases[] = {
      {"nothing", {}, "sessionId missing"},
      {"empty id and empty host", {{"sessionId", ""}, {"host", ""}}, "sessionId missing"},
      {"id not a string", {{"sessionId", 5}, {"host", "h"}, {"port", 1}}, "sessionId missing"},
      {"port absent", {{"sessionId", "a"}, {"host", "h"}}, "invalid target"},
      {"port 0", {{"sessionId", "a"}, {"host", "h"}, {"port", 0}}, "invalid target"},
      {"port 65536", {{"sessionId", "a"}, {"host", "h"}, {"port", 65536}}, "invalid target"},
      {"port negative", {{"sessionId", "a"}, {"host", "h"}, {"port", -22}}, "invalid target"},
      {"port fraction", {{"sessionId", "a"}, {"host", "h"}, {"port", 22.5}}, "invalid target"},
      {"port text", {{"sessionId", "a"}, {"host", "h"}, {"port", "22"}}, "invalid target"},
      {"port huge",
       {{"sessionId", "a"}, {"host", "h"}, {"port", std::numeric_limits<std::uint64_t>::max()}},
       "invalid target"},
      {"host absent", {{"sessionId", "a"}, {"port", 22}}, "invalid target"},
      {"host of spaces", {{"sessionId", "a"}, {"host", "   "}, {"port", 22}}, "invalid target"},
      {"host of tabs and no-break spaces",
       {{"sessionId", "a"}, {"host", "\t\xC2\xA0\t"}, {"port", 22}},
       "invalid target"},
  };
  for (const auto& c : cases) {
    auto result = read(c.options);
    // This has to stop the test on failure, since the next line reads an error that a successful
    // result does not have.
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
}

TEST(TcpConnectArguments, Valid) {
  struct Case {
    const char* name;
    Object options;
    std::string host;
    std::uint16_t port;
    // A missing epoch, or one that is not a number such as "3", gives 0; negative values pass
    // through unchanged.
    std::int64_t epoch;
  } cases[] = {
      {"port 1", {{"sessionId", "a"}, {"host", "h"}, {"port", 1}}, "h", 1, 0},
      {"port 65535", {{"sessionId", "a"}, {"host", "h"}, {"port", 65535}}, "h", 65535, 0},
      {"port as 22.0", {{"sessionId", "a"}, {"host", "h"}, {"port", 22.0}}, "h", 22, 0},
      {"host trimmed", {{"sessionId", "a"}, {"host", " \t::1 \t"}, {"port", 7}}, "::1", 7, 0},
      // Line breaks are not white space here; the name then fails to resolve.
      {"newline kept", {{"sessionId", "a"}, {"host", "\nh\n"}, {"port", 7}}, "\nh\n", 7, 0},
      {"wide spaces trimmed", {{"sessionId", "a"}, {"host", "\xE3\x80\x80h\xE2\x80\x8A"}, {"port", 7}}, "h", 7, 0},
      {"inner spaces kept", {{"sessionId", "a"}, {"host", " a b "}, {"port", 7}}, "a b", 7, 0},
      {"epoch", {{"sessionId", "a"}, {"host", "h"}, {"port", 7}, {"epoch", -42}}, "h", 7, -42},
      {"epoch not a number", {{"sessionId", "a"}, {"host", "h"}, {"port", 7}, {"epoch", "3"}}, "h", 7, 0},
  };
  for (const auto& c : cases) {
    auto result = read(c.options);
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message;
    EXPECT_EQ(result->sessionId, "a") << c.name;
    EXPECT_EQ(result->host, c.host) << c.name;
    EXPECT_EQ(result->port, c.port) << c.name;
    EXPECT_EQ(result->epoch, c.epoch) << c.name;
  }
}

// Integers are clamped to 1000..120000 ms, so 500 becomes 1000 and 500000 becomes 120000. An
// absent value or a text is not clamped but replaced by the default of 20000.
TEST(TcpConnectArguments, ConnectTimeoutIsClamped) {
  struct Case {
    const char* name;
    std::optional<bridge::Value> given;
    std::chrono::milliseconds expected;
  } cases[] = {
      {"absent", std::nullopt, 20000ms},
      {"not an integer", bridge::Value("5000"), 20000ms},
      {"0", bridge::Value(0), 1000ms},
      {"500", bridge::Value(500), 1000ms},
      {"negative", bridge::Value(-1), 1000ms},
      {"1000", bridge::Value(1000), 1000ms},
      {"1001", bridge::Value(1001), 1001ms},
      {"120000", bridge::Value(120000), 120000ms},
      {"500000", bridge::Value(500000), 120000ms},
      {"int64 max", bridge::Value(std::numeric_limits<std::int64_t>::max()), 120000ms},
  };
  for (const auto& c : cases) {
    Object options{{"sessionId", "a"}, {"host", "h"}, {"port", 1}};
    // The key is left out altogether for the absent row, which keeps that case apart from a value
    // of the wrong type.
    if (c.given) options["connectTimeoutMs"] = *c.given;
    auto result = read(options);
    ASSERT_TRUE(result.ok()) << c.name;
    EXPECT_EQ(result->connectTimeout, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace velnor::plugins::tcp
