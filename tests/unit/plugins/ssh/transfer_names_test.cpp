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
