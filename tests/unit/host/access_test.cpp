/*
 * Tests the checks that decide whether a request may reach the host. They build on each other:
 * percentDecode() undoes the escapes, queryValue() finds a key in a request target and returns its
 * decoded value, and AccessPolicy compares the token and the origin with the expected ones. In the
 * first two, std::nullopt stands for malformed or absent input, which is kept apart from an empty
 * value.
 */
#include "host/access.h"

#include <gtest/gtest.h>

#include <set>

namespace velnor::host {
namespace {

// The digits are lower case only, which matters because the policy compares case. The set drops
// duplicates, so a size of 8 means that no two tokens were equal.
TEST(AccessTokenTest, IsSixtyFourHexDigitsAndNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto token = newAccessToken();
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(PercentDecodeTest, Table) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } valid[] = {
      {"plain", "plain"},
      {"a%20b", "a b"},
      {"%2F%2f", "//"},
      {"%E2%9C%93", "\xE2\x9C\x93"},
      {"a+b", "a+b"},
      {"", ""},
      {"%00", std::string(1, '\0')},
  };
  for (const auto& c : valid) EXPECT_EQ(percentDecode(c.in), c.out) << c.in;
  // Only with the second argument does "+" mean a space; by default it stays as it is.
  EXPECT_EQ(percentDecode("a+b", true), "a b");
  // One bad escape refuses the whole text: "abc%4" gives nothing, not "abc".
  for (const char* bad : {"%", "%2", "%zz", "abc%4", "%g0"}) EXPECT_EQ(percentDecode(bad), std::nullopt) << bad;
}

// The key must match a whole name, so "tokenx" is passed over. A value ends at "&" or "#", and is
// decoded after the split. A key without "=" gives an empty value, while a missing key or a bad
// escape gives none.
TEST(QueryValueTest, Table) {
  struct Case {
    const char* target;
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"/bridge?token=abc", "token", "abc"},
      {"/bridge?x=1&token=abc&y=2", "token", "abc"},
      {"/bridge?tokenx=1&token=abc", "token", "abc"},
      {"/bridge?token=a%2Bb", "token", "a+b"},
      {"/bridge?token=", "token", ""},
      {"/bridge?token", "token", ""},
      {"/bridge", "token", std::nullopt},
      {"/bridge?other=1", "token", std::nullopt},
      {"/bridge?token=%zz", "token", std::nullopt},
      {"/bridge?token=abc#frag", "token", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(queryValue(c.target, c.key), c.value) << c.target;
  EXPECT_EQ(targetPath("/a/b?c=d"), "/a/b");
  EXPECT_EQ(targetPath("/a/b"), "/a/b");
}

// Each refused case differs from an allowed request in one respect. The short and long tokens
// would pass a comparison that stopped at the shorter length. The origin is compared as text, so a
// trailing slash or another name for the same machine is refused.
TEST(AccessPolicyTest, NeedsTokenAndExactOrigin) {
  const AccessPolicy policy("0123abcd", "http://127.0.0.1:8080");
  struct Case {
    const char* name;
    const char* target;
    const char* origin;
    bool allowed;
  } cases[] = {
      {"both right", "/bridge?token=0123abcd", "http://127.0.0.1:8080", true},
      {"token among others", "/upload?pick=3&token=0123abcd", "http://127.0.0.1:8080", true},
      {"wrong token", "/bridge?token=0123abce", "http://127.0.0.1:8080", false},
      {"short token", "/bridge?token=0123abc", "http://127.0.0.1:8080", false},
      {"long token", "/bridge?token=0123abcd0", "http://127.0.0.1:8080", false},
      {"upper-case token", "/bridge?token=0123ABCD", "http://127.0.0.1:8080", false},
      {"no token", "/bridge", "http://127.0.0.1:8080", false},
      {"no origin", "/bridge?token=0123abcd", "", false},
      {"null origin", "/bridge?token=0123abcd", "null", false},
      {"origin with slash", "/bridge?token=0123abcd", "http://127.0.0.1:8080/", false},
      {"localhost", "/bridge?token=0123abcd", "http://localhost:8080", false},
  };
  for (const auto& c : cases) EXPECT_EQ(policy.allows(c.target, c.origin), c.allowed) << c.name;
}

}  // namespace
}  // namespace velnor::host
