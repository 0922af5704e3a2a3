#include "bridge/frame_text.h"

#include <gtest/gtest.h>

#include <string>

namespace velnor::bridge {
namespace {

// The fast writer must never differ from the serializer: the page parses both the same way,
// but tests and tools compare frames as text.
TEST(FrameText, EqualsTheSerializer) {
  std::string longPlain(100000, 'A');
  std::string escapeLast = longPlain + "\"";
  std::string escapeFirst = "\n" + longPlain;
  std::string controlInWord = "abcdefg\x01hijklmnop";
  std::string nul("ab\0cd\x1f", 6);
  const struct {
    const char* name;
    Value value;
  } cases[] = {
      {"empty object", Object{}},
      {"empty array", json::array{}},
      {"scalars", Object{{"i", -42},
                         {"u", 18446744073709551615ull},
                         {"d", 0.1},
                         {"big", 1e300},
                         {"t", true},
                         {"f", false},
                         {"n", nullptr},
                         {"min", INT64_MIN}}},
      {"nested", Object{{"type", "event"}, {"data", Object{{"a", json::array{1, "x", Object{}, json::array{}}}}}}},
      {"long plain string", Object{{"data", longPlain}}},
      {"escape at the end", Object{{"data", escapeLast}}},
      {"escape at the start", Object{{"data", escapeFirst}}},
      {"control inside a word", Object{{"s", controlInWord}}},
      {"nul and 0x1f", Object{{"s", nul}}},
      {"backslash, slash, DEL", Object{{"s", "a\\b/c\x7f"}}},
      {"UTF-8 and a quoted key", Object{{"k\"ey", "Grüße ✓"}}},
      {"bare string", Value("tab\there")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toFrameText(c.value), json::serialize(c.value)) << c.name;
    if (c.value.is_object()) {
      EXPECT_EQ(toFrameText(c.value.get_object()), json::serialize(c.value)) << c.name;
    }
  }
}

// The scan for characters to escape goes many bytes at a time: a special character at any
// position, and bytes just outside the special range, must still come out as the serializer's.
TEST(FrameText, EveryPositionOfASpecialCharacter) {
  for (const char c : {'"', '\\', '\0', '\x1f', '\x20', '\x7f', '\x80', '\xff'}) {
    for (std::size_t at = 0; at < 150; ++at) {
      std::string text(150, 'x');
      text[at] = c;
      const Value value(text);
      ASSERT_EQ(toFrameText(value), json::serialize(value)) << static_cast<int>(c) << " at " << at;
    }
  }
}

}  // namespace
}  // namespace velnor::bridge
