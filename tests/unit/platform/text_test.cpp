#include "platform/text.h"

#include <gtest/gtest.h>

#include "platform/system_info.h"

namespace velnor::platform {
namespace {

TEST(Utf8Sanitize, ReplacesInvalidSequences) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"ascii", "abc", "abc"},
      {"valid multibyte", "gr\xC3\xBC\xC3\x9F \xE2\x80\xBA \xF0\x9F\x98\x80",
       "gr\xC3\xBC\xC3\x9F \xE2\x80\xBA \xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", "a\xEF\xBF\xBDz"},
      {"truncated at end", "a\xE2\x80", "a\xEF\xBF\xBD"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8Sanitize(c.in), c.out) << c.name;
}

TEST(SystemInfo, ReadsVersionIdFromOsRelease) {
  EXPECT_EQ(osReleaseVersionId("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n"), "12");
  EXPECT_EQ(osReleaseVersionId("VERSION_ID=22.04\n"), "22.04");
  EXPECT_EQ(osReleaseVersionId("ID=arch\n"), "");
  EXPECT_FALSE(systemVersion().empty());
}

}  // namespace
}  // namespace velnor::platform
