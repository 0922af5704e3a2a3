#include "host/upload_name.h"

#include <gtest/gtest.h>

namespace velnor::host {
namespace {

TEST(UploadFileNameTest, Table) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"a/b/report.tar.gz", "report.tar.gz"},
      {"a/b/", "b"},
      // A backslash is an ordinary character of Linux file names.
      {"..\\..\\x", "..\\..\\x"},
      {"C:\\Users\\me\\notes.md", "C:\\Users\\me\\notes.md"},
      {"x\\y.txt", "x\\y.txt"},
      {"a/b\\c", "b\\c"},
      {"\\", "\\"},
      {"../../etc/passwd", "passwd"},
      {"", "file"},
      {".", "file"},
      {"..", "file"},
      {"///", "file"},
      {"a/..", "file"},
      {"...", "..."},
      {".hidden", ".hidden"},
      {std::string("nul\0byte.txt", 12), "nulbyte.txt"},
      {"line\nbreak\r\t.txt", "linebreak.txt"},
      {"del\x7f.txt", "del.txt"},
      {".\x01.", "file"},  // what is left after dropping controls is checked, too
      {"\xC3\xA4rger \xE2\x9C\x93.txt", "\xC3\xA4rger \xE2\x9C\x93.txt"},
      // Not UTF-8: each bad sequence becomes U+FFFD; an overlong '.' or '/' is no dot or slash.
      {"\xC0\xAE\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAE\xC0\xAE", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a\xC0\xAF"
       "b",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {"cut\xE2\x9C", "cut\xEF\xBF\xBD"},
      {"c1\xC2\x85line\xC2\x9F.txt", "c1line.txt"},
      {"nbsp\xC2\xA0ok", "nbsp\xC2\xA0ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(uploadFileName(c.in), c.out) << c.in;
}

TEST(UploadFileNameTest, LongNamesAreCutAtACharacterBoundary) {
  EXPECT_EQ(uploadFileName(std::string(300, 'a')).size(), 255u);
  std::string umlauts;
  for (int i = 0; i < 200; ++i) umlauts += "\xC3\xA4";  // two bytes each
  const auto cut = uploadFileName(umlauts);
  EXPECT_EQ(cut.size(), 254u);
  EXPECT_EQ(cut.substr(252), "\xC3\xA4");
}

}  // namespace
}  // namespace velnor::host
