#include "bridge/frame_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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
      // A lone byte above 0x7f is no UTF-8: it goes as U+FFFD.
      if (static_cast<unsigned char>(c) >= 0x80) text.replace(at, 1, "\xEF\xBF\xBD");
      ASSERT_EQ(toFrameText(value), json::serialize(Value(text))) << static_cast<int>(c) << " at " << at;
    }
  }
}

TEST(FrameText, NonFiniteNumbersAreWrittenAsNull) {
  const Object frame{{"id", std::numeric_limits<double>::infinity()},
                     {"a", json::array{-std::numeric_limits<double>::infinity(), std::nan(""), 1.5}}};
  EXPECT_EQ(toFrameText(frame), R"({"id":null,"a":[null,null,1.5E0]})");
  EXPECT_EQ(toFrameText(Value(std::numeric_limits<double>::quiet_NaN())), "null");
}

TEST(FrameText, TextThatIsNotUtf8IsRepaired) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"valid multibyte stays",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x9C\x93 \xF0\x9F\x94\x91",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x9C\x93 \xF0\x9F\x94\x91"},
      {"overlong dot and a bad byte", "\xC0\xAE\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate",
       "a\xED\xA0\x80"
       "b",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {"cut sequence at the end", "path/\xE2\x9C", "path/\xEF\xBF\xBD"},
      {"bad byte deep in a long text", std::string(200, 'A') + "\xFE" + std::string(200, 'B'),
       std::string(200, 'A') + "\xEF\xBF\xBD" + std::string(200, 'B')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toFrameText(Object{{"path", c.in}}), json::serialize(Object{{"path", c.out}})) << c.name;
    // The key of an object is a text too.
    EXPECT_EQ(toFrameText(Object{{c.in, 1}}), json::serialize(Object{{c.out, 1}})) << c.name;
  }
}

}  // namespace
}  // namespace velnor::bridge
