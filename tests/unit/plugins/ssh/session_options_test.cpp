/*
 * Pins how a JSON options object becomes a session, without connecting anywhere. Parsed options go
 * through the session's create function, and the tests then read the target, the jump hosts and
 * the terminal numbers back from the result. Scalar values of the wrong type fall back to
 * defaults, whereas a malformed jump list makes creation fail. Hops and target form one chain in
 * connection order, with the target last.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "plugins/ssh/option_values.h"
#include "plugins/ssh/ssh_session.h"
#include "tests/unit/plugins/ssh/test_support.h"

namespace velnor::plugins {
namespace {

using testing::parseObject;

// Returns null after recording a failure with the JSON that caused it, so callers assert on the
// pointer before using it.
std::shared_ptr<SshSession> build(std::string_view json) {
  auto session = SshSession::create("S1", {}, parseObject(json));
  EXPECT_TRUE(session.ok()) << json;
  return session.ok() ? std::move(*session) : nullptr;
}

TEST(SessionOptions, EmptyObjectGivesDefaults) {
  auto s = build("{}");
  ASSERT_TRUE(s);
  const Endpoint& t = s->target();
  EXPECT_EQ(t.host(), "");
  EXPECT_EQ(t.port(), 22);
  EXPECT_EQ(t.user(), "");
  EXPECT_EQ(t.authType(), "password");
  EXPECT_FALSE(t.legacyAlgorithms());
  // The three secrets are optional values; this holds only if none of them is set.
  EXPECT_FALSE(t.password() || t.privateKey() || t.passphrase());
  EXPECT_FALSE(t.hop());
  // The target's index equals the number of hops before it, so it is 0 without jump hosts.
  EXPECT_EQ(t.index(), 0);
  EXPECT_FALSE(t.name());
  EXPECT_EQ(s->cols(), 80);
  EXPECT_EQ(s->rows(), 24);
  EXPECT_EQ(s->readyTimeoutMs(), 20000);
  EXPECT_EQ(s->attempt(), 0);
  EXPECT_TRUE(s->hops().empty());
  EXPECT_FALSE(s->closedByUser() || s->cancelled() || s->everReady());
}

// Each reader widens its field to 64 bits, so port, size, timeout and attempt fit one table.
struct NumberCase {
  const char* name;
  const char* json;
  std::function<std::int64_t(const SshSession&)> field;
  std::int64_t expected;
};

// Fractions are cut first, then the range rule of the field applies. A port outside 1 to 65535
// becomes 22 and is not clamped: 0.5 is cut to 0 and so gives 22. Columns and rows are clamped to
// 1 up to the largest int, and the timeout to 3000 up to 120000, so 500 becomes 3000. An attempt
// of -3 stays negative. A value that is not a number gives the default.
TEST(SessionOptions, NumbersAreTruncatedClampedOrDefaulted) {
  const auto port = [](const SshSession& s) -> std::int64_t { return s.target().port(); };
  const auto cols = [](const SshSession& s) -> std::int64_t { return s.cols(); };
  const auto rows = [](const SshSession& s) -> std::int64_t { return s.rows(); };
  const auto timeout = [](const SshSession& s) -> std::int64_t { return s.readyTimeoutMs(); };
  const auto attempt = [](const SshSession& s) -> std::int64_t { return s.attempt(); };
  constexpr auto kIntMax = std::numeric_limits<int>::max();
  // Some rows look alike but separate different paths. Port 22.9 would give 22 by truncation or by
  // default, so 2222.7 is what proves truncation. The largest unsigned 64-bit number must saturate
  // upwards; read as signed it would be -1 and end up as 1 row. The timeout of -1e20 lies below
  // the 64-bit range and still has to clamp to 3000, not fall back to 20000.
  const NumberCase cases[] = {
      {"port 0", R"({"port":0})", port, 22},
      {"port -1", R"({"port":-1})", port, 22},
      {"port 65536", R"({"port":65536})", port, 22},
      {"port string", R"({"port":"2222"})", port, 22},
      {"port 22.9", R"({"port":22.9})", port, 22},
      {"port 65535", R"({"port":65535})", port, 65535},
      {"port 2222.7", R"({"port":2222.7})", port, 2222},
      {"port 0.5 truncates to 0", R"({"port":0.5})", port, 22},
      {"port huge double", R"({"port":1e300})", port, 22},
      {"port bool", R"({"port":true})", port, 22},
      {"port null", R"({"port":null})", port, 22},
      {"cols 0", R"({"cols":0})", cols, 1},
      {"cols -5", R"({"cols":-5})", cols, 1},
      {"cols 120.9", R"({"cols":120.9})", cols, 120},
      {"cols string", R"({"cols":"100"})", cols, 80},
      {"cols beyond int", R"({"cols":1e30})", cols, kIntMax},
      {"rows 0", R"({"rows":0})", rows, 1},
      {"rows uint64", R"({"rows":18446744073709551615})", rows, kIntMax},
      {"timeout 500", R"({"readyTimeoutMs":500})", timeout, 3000},
      {"timeout 999999", R"({"readyTimeoutMs":999999})", timeout, 120000},
      {"timeout 3000", R"({"readyTimeoutMs":3000})", timeout, 3000},
      {"timeout 120000", R"({"readyTimeoutMs":120000})", timeout, 120000},
      {"timeout negative", R"({"readyTimeoutMs":-1e20})", timeout, 3000},
      {"timeout string", R"({"readyTimeoutMs":"5000"})", timeout, 20000},
      {"attempt 2.9", R"({"attempt":2.9})", attempt, 2},
      {"attempt -3", R"({"attempt":-3})", attempt, -3},
      {"attempt array", R"({"attempt":[1]})", attempt, 0},
  };
  for (const auto& c : cases) {
    auto s = build(c.json);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(c.field(*s), c.expected) << c.name;
  }
}

TEST(SessionOptions, EndpointStringsAndSecrets) {
  // The host loses its outer spaces and tabs while the user name keeps its own, because spaces may
  // be part of a login name.
  auto s = build(R"({"host":" \t example.org\t","username":" root ","authType":"Password",)"
                 R"("legacyAlgorithms":true,"password":"pw","privateKey":"KEY","passphrase":""})");
  ASSERT_TRUE(s);
  const Endpoint& t = s->target();
  EXPECT_EQ(t.host(), "example.org");
  EXPECT_EQ(t.user(), " root ");        // unchanged
  EXPECT_EQ(t.authType(), "Password");  // unchanged, compared exactly later
  EXPECT_TRUE(t.legacyAlgorithms());
  EXPECT_EQ(t.password()->view(), "pw");
  EXPECT_EQ(t.privateKey()->view(), "KEY");
  ASSERT_TRUE(t.passphrase());
  EXPECT_TRUE(t.passphrase()->empty());  // "" is set, not none

  // Each wrong type reads as if the key were absent, and the session is still created.
  auto wrongTypes = build(R"({"host":5,"username":[],"authType":{},"legacyAlgorithms":"yes","password":1})");
  ASSERT_TRUE(wrongTypes);
  EXPECT_EQ(wrongTypes->target().host(), "");
  EXPECT_EQ(wrongTypes->target().user(), "");
  EXPECT_EQ(wrongTypes->target().authType(), "password");
  EXPECT_FALSE(wrongTypes->target().legacyAlgorithms());
  EXPECT_FALSE(wrongTypes->target().password());
}

// Trimming has to work on whole UTF-8 sequences from both ends, and stop at the first character
// that is not a space.
TEST(SessionOptions, TrimsUnicodeSpacesButNotLineBreaks) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Several rows guard against matching single bytes. U+3000 is E3 80 80, so a trailing E3 80 or a
  // leading 80 80 is just a fragment of it and must stay. U+0085 starts with the same byte C2 as
  // the no-break space, and U+2028 shares E2 80 with the thin space U+2009, yet neither may be
  // removed.
  const Case cases[] = {
      {"space and tab", " host\t", "host"},
      {"no-break space", "\u00A0host\u00A0", "host"},
      {"ideographic and em spaces", "\u3000\u2003host\u2009\u202F\u205F\u1680", "host"},
      {"line breaks stay", "\nhost\r\n", "\nhost\r\n"},
      {"spaces outside line breaks go", " \nhost\n ", "\nhost\n"},
      {"next line and separators stay", "\u0085host\u2028", "\u0085host\u2028"},
      {"inner spaces stay", " a b ", "a b"},
      {"only spaces", " \t\u00A0 ", ""},
      {"zero width space is not a space", "\u200Bhost", "\u200Bhost"},
      {"truncated sequence", "host\xE3\x80", "host\xE3\x80"},
      {"lone continuation bytes", "\x80\x80host", "\x80\x80host"},
      {"control characters stay", "\x01host\x7F", "\x01host\x7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpaces(c.in), c.out) << c.name;

  // Shows that session creation applies the same trimming to the host, not just the function
  // called directly.
  bridge::Object options;
  options["host"] = "\u2002srv.example\u3000";
  auto s = SshSession::create("S", {}, options);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->target().host(), "srv.example");
}

TEST(SessionOptions, JumpHostsBuildTheChain) {
  // The first hop has an empty name and a padded host, the second a port of the wrong type, so the
  // fallbacks for name and port are exercised per hop as well.
  auto s = build(R"({"host":"target","port":2222,"jump":[)"
                 R"({"host":" j1 ","name":"","username":"u1","password":"p1"},)"
                 R"({"host":"j2","name":"Second","port":"x","authType":"key","privateKey":"K"}]})");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->hops().size(), 2u);
  const Endpoint& j1 = *s->hops()[0];
  const Endpoint& j2 = *s->hops()[1];
  EXPECT_TRUE(j1.hop());
  EXPECT_EQ(j1.index(), 0);
  EXPECT_EQ(j1.name(), " j1 ");  // the untrimmed host string when name is empty
  EXPECT_EQ(j1.host(), "j1");
  EXPECT_EQ(j1.user(), "u1");
  EXPECT_EQ(j1.password()->view(), "p1");
  EXPECT_EQ(j2.index(), 1);
  EXPECT_EQ(j2.name(), "Second");
  EXPECT_EQ(j2.port(), 22);
  EXPECT_EQ(j2.authType(), "key");
  // Two hops take indexes 0 and 1, which leaves 2 for the target.
  EXPECT_EQ(s->target().index(), 2);
  EXPECT_EQ(s->target().port(), 2222);
  EXPECT_EQ(s->chain().size(), 3u);
  // Compares addresses: the chain's last element is the target object itself, not a copy, so a
  // change through one is seen through the other.
  EXPECT_EQ(s->chain().back().get(), &s->target());

  // The target was given no name, so its host fills that field in the description.
  EXPECT_EQ(bridge::json::serialize(s->target().describe()), R"({"name":"target","host":"target","port":2222})");
  EXPECT_EQ(bridge::json::serialize(j2.describe()), R"({"name":"Second","host":"j2","port":22})");
  // Follows the known_hosts convention: a port other than 22 is written as [host]:port, while port
  // 22 leaves the bare host name.
  EXPECT_EQ(s->target().knownHostsName(), "[target]:2222");
  EXPECT_EQ(j1.knownHostsName(), "j1");

  // A name of the wrong type is treated like an empty one and replaced by the host.
  auto missingName = build(R"({"jump":[{"host":"bastion","name":7}]})");
  ASSERT_TRUE(missingName);
  EXPECT_EQ(missingName->hops()[0]->name(), "bastion");
  // The name is taken before trimming and the host after it, so three spaces survive in one and
  // vanish from the other.
  auto spacesHost = build(R"({"jump":[{"host":"   "}]})");
  ASSERT_TRUE(spacesHost);
  EXPECT_EQ(spacesHost->hops()[0]->host(), "");
  EXPECT_EQ(spacesHost->hops()[0]->name(), "   ");
}

// Both spellings mean a direct connection, the same as leaving the key out.
TEST(SessionOptions, NoJumpHostsForNullOrEmptyList) {
  for (const char* json : {R"({"jump":null})", R"({"jump":[]})"}) {
    auto s = build(json);
    ASSERT_TRUE(s) << json;
    EXPECT_TRUE(s->hops().empty()) << json;
    EXPECT_EQ(s->target().index(), 0) << json;
  }
}

// One bad entry fails the whole list, as in the last case, where a valid hop precedes an empty
// host. Dropping just the bad hop would silently change the route. Null is accepted for the list
// itself but not for an entry.
TEST(SessionOptions, MalformedJumpFailsWithOneText) {
  const char* cases[] = {
      R"({"jump":"bastion"})",
      R"({"jump":{"host":"bastion"}})",
      R"({"jump":5})",
      R"({"jump":true})",
      R"({"jump":[{"name":"no host"}]})",
      R"({"jump":[{"host":""}]})",
      R"({"jump":[{"host":7}]})",
      R"({"jump":[{"host":null}]})",
      R"({"jump":["bastion"]})",
      R"({"jump":[null]})",
      R"({"jump":[[]]})",
      R"({"jump":[{"host":"ok"},{"host":""}]})",
  };
  for (const char* json : cases) {
    auto s = SshSession::create("S", {}, parseObject(json));
    ASSERT_FALSE(s.ok()) << json;
    EXPECT_EQ(s.error().message, "Ungültige Jump-Host-Angaben.") << json;
  }
}

TEST(SessionOptions, ClearedSecretsReadAsNone) {
  auto s = build(R"({"password":"a","privateKey":"b","passphrase":"c","jump":[{"host":"j","password":"d"}]})");
  ASSERT_TRUE(s);
  // Has to reach the hops as well as the target, which is why the loop walks the chain. Cleared
  // secrets must read as unset, not as empty strings, since an empty passphrase counts as a set
  // value.
  s->dropSecrets();
  for (const auto& endpoint : s->chain()) {
    EXPECT_FALSE(endpoint->password());
    EXPECT_FALSE(endpoint->privateKey());
    EXPECT_FALSE(endpoint->passphrase());
  }
}

TEST(SessionOptions, HugeAndControlCharacterInputIsKept) {
  bridge::Object options;
  // The explicit length 6 is needed because the literal starts with a zero byte, which would
  // otherwise end the string at once. The host is therefore 1048576 + 6 = 1048582 bytes, and
  // trimming must leave the control characters alone.
  options["host"] = std::string(1 << 20, 'h') + std::string("\x00\x1b[31m", 6);
  options["username"] = std::string("\x00\x01\n", 3);
  bridge::json::array jump;
  for (int i = 0; i < 1000; ++i) jump.push_back(bridge::Object{{"host", "j" + std::to_string(i)}});
  options["jump"] = std::move(jump);
  auto s = SshSession::create("S", {}, options);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->target().host().size(), (1u << 20) + 6);
  EXPECT_EQ((*s)->target().user(), std::string("\x00\x01\n", 3));
  EXPECT_EQ((*s)->hops().size(), 1000u);
  // A thousand hops take indexes 0 to 999, so the target follows at 1000.
  EXPECT_EQ((*s)->target().index(), 1000);
}

}  // namespace
}  // namespace velnor::plugins
