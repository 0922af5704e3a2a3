// The names a transfer gives its target and part file, and listing times for the page.
#include <gtest/gtest.h>

#include "plugins/ssh/sftp_ops.h"
#include "plugins/ssh/transfer_engine.h"

namespace velnor::plugins {
namespace {

TEST(TransferNames, BaseNameAndTargets) {
  EXPECT_EQ(baseName("dir/file.txt"), "file.txt");
  // A backslash is a character of POSIX names, on the server and here alike.
  EXPECT_EQ(baseName("C:\\temp\\a.log"), "C:\\temp\\a.log");
  EXPECT_EQ(baseName("/srv/back\\slash.txt"), "back\\slash.txt");
  EXPECT_EQ(baseName("/x/dir\\"), "dir\\");
  EXPECT_EQ(baseName("plain"), "plain");
  for (const char* odd : {"dir/", ".", "..", "", "a/.."}) {
    const auto name = baseName(odd);
    EXPECT_EQ(name.rfind("datei-", 0), 0u) << odd;
    EXPECT_EQ(name.size(), 6u + 36u) << odd;
  }
  EXPECT_EQ(uploadJob("id", "/x/a.txt", "/home/u/").target, "/home/u/a.txt");
  EXPECT_EQ(uploadJob("id", "/x/a.txt", "/home/u").target, "/home/u/a.txt");
  EXPECT_EQ(uploadJob("id", "/x/a.txt", "/home/u").part(), "/home/u/a.txt.velnor-part");
  EXPECT_EQ(downloadJob("id", "/srv/b.bin", "/d").target, "/d/b.bin");
  EXPECT_EQ(downloadJob("id", "/srv/back\\slash.txt", "/d").target, "/d/back\\slash.txt");
  EXPECT_EQ(uploadJob("id", "/x/x\\y.txt", "/home/u").target, "/home/u/x\\y.txt");
}

// Part files of names near the 255-byte limit: short enough, apart, and cut between characters.
TEST(TransferNames, PartFilesOfLongNamesFit) {
  const std::string a = "/d/" + std::string(250, 'a');
  const std::string b = "/d/" + std::string(250, 'a') + "b";
  for (const auto& target : {a, b}) {
    const std::string part = partPath(target);
    EXPECT_LE(part.size() - 3, 255u);
    EXPECT_EQ(part.rfind("/d/", 0), 0u);
    EXPECT_TRUE(part.ends_with(kPartSuffix));
  }
  EXPECT_NE(partPath(a), partPath(b));
  EXPECT_EQ(partPath(a), partPath(a));
  // Two-byte characters throughout: the cut falls between two of them.
  const std::string umlauts = [] {
    std::string s;
    for (int i = 0; i < 127; ++i) s += "\xc3\xa4";
    return s;
  }();
  const std::string cut = partPath(umlauts);
  const std::string kept = cut.substr(0, cut.find('-'));
  EXPECT_EQ(kept.size() % 2, 0u);
  EXPECT_EQ(umlauts.rfind(kept, 0), 0u);
}

TEST(MtimeMs, MissingIsZeroAndSecondsBecomeMilliseconds) {
  ssh::sftp::Attributes attributes;
  EXPECT_EQ(mtimeMs(attributes), 0.0);
  attributes.mtime = std::chrono::sys_seconds(std::chrono::seconds(2));
  EXPECT_EQ(mtimeMs(attributes), 2000.0);
  attributes.mtime = std::chrono::sys_seconds(std::chrono::seconds(-3));
  EXPECT_EQ(mtimeMs(attributes), -3000.0);
}

}  // namespace
}  // namespace velnor::plugins
