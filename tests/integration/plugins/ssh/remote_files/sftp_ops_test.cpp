// The file-view operations on a real sftp-server (over pipes, no SSH).
#include "plugins/ssh/sftp_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <map>

#include "platform/base64.h"
#include "tests/integration/plugins/ssh/remote_files/local_sftp.h"

namespace velnor::plugins {
namespace {

namespace fs = std::filesystem;
using velnor::testing::readWhole;
using velnor::testing::TempDir;
using velnor::testing::writeWhole;

// The fixture object is built anew for each test, so every test gets its own folder and its own
// server started in it. dir_ is declared before client_ and is therefore destroyed after it.
class SftpOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { client_ = velnor::testing::startLocalSftp(dir_.path); }
  // A test may already have closed the client itself, as the one on pathExists() does, so a second
  // close() has to be harmless.
  void TearDown() override { client_->close(); }
  std::string path(const std::string& name) const { return (dir_.path / name).string(); }

  TempDir dir_;
  std::shared_ptr<ssh::sftp::SftpClient> client_;
};

TEST_F(SftpOpsTest, ListingTellsLinksDirectoriesAndFilesWithTheirModes) {
  writeWhole(dir_.path / "file.txt", "hello");
  ::chmod(path("file.txt").c_str(), 0644);
  fs::create_directory(dir_.path / "sub");
  ::chmod(path("sub").c_str(), 0755);
  // The target is relative, so it resolves against the link's own folder and points to sub there.
  fs::create_symlink("sub", dir_.path / "link");
  writeWhole(dir_.path / ".hidden", "");
  // The mode is cleared only after the content is in, since a user other than root could not open
  // the file for writing afterwards. Listing it needs no right to read it.
  writeWhole(dir_.path / "locked", "x");
  ::chmod(path("locked").c_str(), 0);
  // Both access and modification time become 2 s after the epoch. This comes after the write,
  // which would set the modification time to now again.
  struct timespec times[2] = {{2, 0}, {2, 0}};
  ::utimensat(AT_FDCWD, path("file.txt").c_str(), times, 0);

  auto listing = listDirectory(*client_, dir_.path.string());
  ASSERT_TRUE(listing) << listing.error().message;
  // The reply names the resolved folder, so the expected value is made canonical too; the two
  // would differ if the temporary folder were reached through a link.
  EXPECT_EQ(listing->at("cwd").as_string(), fs::canonical(dir_.path).string());
  // Entries are looked up by name because a server lists them in no fixed order.
  std::map<std::string, bridge::Object> byName;
  for (const auto& entry : listing->at("entries").as_array()) {
    byName[std::string(entry.as_object().at("name").as_string())] = entry.as_object();
  }
  ASSERT_EQ(byName.size(), 5u) << "no . or .., hidden files included";
  EXPECT_EQ(byName["file.txt"].at("type"), "file");
  // 33188 is octal 0100644: 32768 for a regular file plus 420 for 0644. The mode carries the type
  // bits as well as the permissions.
  EXPECT_EQ(byName["file.txt"].at("mode").to_number<std::int64_t>(), 33188);
  EXPECT_EQ(byName["file.txt"].at("size").as_double(), 5.0);
  // Times are given in milliseconds, so the 2 s set above come back as 2000.
  EXPECT_EQ(byName["file.txt"].at("mtime").as_double(), 2000.0);
  EXPECT_EQ(byName["sub"].at("type"), "dir");
  // 16877 is octal 040755: 16384 for a directory plus 493 for 0755.
  EXPECT_EQ(byName["sub"].at("mode").to_number<std::int64_t>(), 16877);
  EXPECT_EQ(byName["link"].at("type"), "link") << "a link is a link, whatever it points to";
  EXPECT_EQ(byName["locked"].at("type"), "file");
  // With no permission left, the regular-file bit alone remains, so a mode of 0 would mean that
  // the type had been lost.
  EXPECT_EQ(byName["locked"].at("mode").to_number<std::int64_t>(), 0100000);
  EXPECT_FALSE(byName["file.txt"].contains("path"));
  EXPECT_FALSE(byName["file.txt"].contains("isDir"));
}

TEST_F(SftpOpsTest, EmptyPathListsTheStartFolderAndOnlyDotsGiveNoEntries) {
  // The server was started in dir_, so the empty path must resolve to that folder. Nothing was
  // written there, which leaves only the dot entries to filter out.
  auto listing = listDirectory(*client_, "");
  ASSERT_TRUE(listing) << listing.error().message;
  EXPECT_EQ(listing->at("cwd").as_string(), fs::canonical(dir_.path).string());
  EXPECT_TRUE(listing->at("entries").as_array().empty());
}

TEST_F(SftpOpsTest, ListingAMissingFolderFailsWithTheServersText) {
  auto listing = listDirectory(*client_, path("nope"));
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().message, "No such file");
}

TEST_F(SftpOpsTest, ReadAcceptsExactlyTheLimitAndRefusesOneByteMore) {
  const std::string content = velnor::testing::randomBytes(100'000, 3);
  writeWhole(dir_.path / "f", content);
  auto read = readFileForEditor(*client_, path("f"), 100'000);
  ASSERT_TRUE(read) << read.error().message;
  // The size counts the file's bytes and not the base64 characters, of which there are 133,336 for
  // 100,000 bytes.
  EXPECT_EQ(read->at("size").to_number<std::int64_t>(), 100'000);
  auto decoded = platform::base64DecodeStrict(read->at("data").as_string());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), content);

  // The same file against a limit one byte lower: the call fails as a whole and does not hand back
  // the first 99,999 bytes.
  auto over = readFileForEditor(*client_, path("f"), 99'999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, kFileTooLargeText);
}

TEST_F(SftpOpsTest, ReadOfAnEmptyFileAndNegativeLimits) {
  writeWhole(dir_.path / "empty", "");
  writeWhole(dir_.path / "one", "1");
  // A negative limit works like 0: an empty file still fits, and a single byte is already too
  // much.
  auto empty = readFileForEditor(*client_, path("empty"), -5);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->at("data"), "");
  EXPECT_EQ(empty->at("size").to_number<std::int64_t>(), 0);
  auto one = readFileForEditor(*client_, path("one"), -5);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message, kFileTooLargeText);
}

// A size the server does not report (a growing file, /proc) is still cut at the limit.
TEST_F(SftpOpsTest, ReadCutsAFileWhoseSizeIsNotKnownAhead) {
  // Files under /proc report a size of 0, so a check of the attributes alone would let this one
  // through. The limit of 16 has to be applied to the bytes that arrive.
  auto read = readFileForEditor(*client_, "/proc/self/maps", 16);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, kFileTooLargeText);
}

// A pipe holds the server's open until someone writes to it; a device may never end.
TEST_F(SftpOpsTest, ReadRefusesPipesAndDevicesBeforeOpening) {
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0644), 0);
  // The check has to follow the link: the link's own attributes would not show that a device is
  // behind it.
  fs::create_symlink("/dev/zero", dir_.path / "zero");
  for (const char* name : {"pipe", "zero"}) {
    auto read = readFileForEditor(*client_, path(name), kDefaultReadLimit);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().message, kNotForEditorText) << name;
  }
}

TEST_F(SftpOpsTest, WriteReplacesTheWholeFileAndEmptyContentTruncates) {
  // The old text has 26 bytes and the new one 18, so a write without truncation would leave 8 old
  // bytes at the end.
  writeWhole(dir_.path / "w", "old content that is longer");
  const std::string text = "line one\nline two\n";
  auto ok =
      writeWholeFile(*client_, path("w"), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(readWhole(dir_.path / "w"), text);
  ASSERT_TRUE(writeWholeFile(*client_, path("w"), {}));
  EXPECT_TRUE(fs::exists(dir_.path / "w"));
  EXPECT_EQ(fs::file_size(dir_.path / "w"), 0u);
  ASSERT_TRUE(writeWholeFile(*client_, path("new"), {}));
  EXPECT_TRUE(fs::exists(dir_.path / "new"));
}

// The span only borrows the string's bytes. A temporary string may be passed within the call that
// uses the span, but the result must not be kept beyond that statement.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};  // NOLINT(*-reinterpret-cast)
}

// Sorted, because directory_iterator gives no fixed order. Hidden names are included, so a
// leftover temporary file shows up whatever it is called.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

constexpr uid_t kNobody = 65534;

// A write that fails part-way (the server's disk is full) leaves the old file whole and no
// temporary file beside it; also for a name of 255 bytes, which leaves no room for a suffix.
TEST_F(SftpOpsTest, FailedWriteKeepsTheOldFile) {
  // The 64 KiB disk takes the old 20,000 bytes, but never the 200,000 new ones.
  const velnor::testing::SmallDisk disk(dir_.path / "small", "64k");
  ASSERT_TRUE(disk.mounted) << disk.error;
  const fs::path& small = disk.path;
  const std::string old = velnor::testing::randomBytes(20'000, 5);
  for (const std::string& name : {std::string("doc.txt"), std::string(255, 'd')}) {
    writeWhole(small / name, old);
    auto written = writeWholeFile(*client_, (small / name).string(), bytesOf(std::string(200'000, 'x')));
    ASSERT_FALSE(written) << name.size();
    EXPECT_EQ(readWhole(small / name), old) << name.size();
    EXPECT_EQ(namesIn(small), std::vector<std::string>{name});
    fs::remove(small / name);
  }
}

// The replacement keeps owner, group and mode; through a link it replaces the file linked to
// and the link stays a link.
TEST_F(SftpOpsTest, WriteKeepsModeOwnerAndLinks) {
  writeWhole(dir_.path / "real.txt", "old");
  // Giving the file to another user and group makes a lost owner visible: a plain new file would
  // belong to the user the server runs as. It takes root to do this.
  ASSERT_EQ(::chown(path("real.txt").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(path("real.txt").c_str(), 0640), 0);
  fs::create_symlink("real.txt", dir_.path / "link.txt");

  for (const auto* name : {"real.txt", "link.txt"}) {
    const std::string text = std::string("new through ") + name;
    auto written = writeWholeFile(*client_, path(name), bytesOf(text));
    ASSERT_TRUE(written) << name << ": " << written.error().message;
    // The text differs per round. Had the second write replaced the link itself, real.txt would
    // still hold the text of the first.
    EXPECT_EQ(readWhole(dir_.path / "real.txt"), text) << name;
    EXPECT_TRUE(fs::is_symlink(dir_.path / "link.txt")) << name;
    struct stat st {};
    ASSERT_EQ(::stat(path("real.txt").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
    EXPECT_EQ(st.st_uid, kNobody) << name;
    EXPECT_EQ(st.st_gid, kNobody) << name;
    EXPECT_EQ(namesIn(dir_.path), (std::vector<std::string>{"link.txt", "real.txt"})) << name;
  }
}

// Where no replacement can keep the file as it was, a writable file is still saved, in place:
// a folder that takes no new file, a file of another owner (a replacement would be the saver's).
TEST_F(SftpOpsTest, WriteGoesInPlaceWhereNoReplacementCanBeMade) {
  struct Case {
    const char* folder;
    mode_t folderMode;
    uid_t fileOwner;
    mode_t fileMode;
  };
  // In "locked" the user may write the file but create nothing beside it. In "shared" a new file
  // could be created, but it would belong to kNobody and could not be given back to user 0.
  const Case cases[] = {{"locked", 0555, kNobody, 0644}, {"shared", 0777, 0, 0666}};
  // The server running as kNobody has to pass through this folder to reach the ones below it.
  ASSERT_EQ(::chmod(dir_.path.c_str(), 0755), 0);
  // A second server under kNobody's ids is needed because mode bits do not stop root, so the
  // fixture's own client would not meet these obstacles.
  auto transport = ssh::sftp::testing::ProcessTransport::spawn(
      {dir_.path.string(), static_cast<int>(kNobody), static_cast<int>(kNobody)});
  ASSERT_TRUE(transport) << transport.error().message;
  auto asNobody = ssh::sftp::SftpClient::start(*transport);
  ASSERT_TRUE(asNobody) << asNobody.error().message;

  for (const auto& c : cases) {
    const fs::path folder = dir_.path / c.folder;
    fs::create_directory(folder);
    writeWhole(folder / "f.txt", "old");
    ASSERT_EQ(::chown((folder / "f.txt").c_str(), c.fileOwner, kNobody), 0);
    ASSERT_EQ(::chmod((folder / "f.txt").c_str(), c.fileMode), 0);
    // Set by chmod because create_directory() is subject to the umask, which could turn 0777 into
    // 0755.
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);

    auto written = writeWholeFile(**asNobody, (folder / "f.txt").string(), bytesOf("new"));
    ASSERT_TRUE(written) << c.folder << ": " << written.error().message;
    EXPECT_EQ(readWhole(folder / "f.txt"), "new") << c.folder;
    struct stat st {};
    ASSERT_EQ(::stat((folder / "f.txt").c_str(), &st), 0);
    // The owner shows that the write went in place: in "shared" a replacement would belong to
    // kNobody instead of user 0.
    EXPECT_EQ(st.st_uid, c.fileOwner) << c.folder;
    EXPECT_EQ(st.st_mode & 07777, c.fileMode) << c.folder;
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"f.txt"}) << c.folder;
  }
  (*asNobody)->close();
}

TEST_F(SftpOpsTest, ExistsOnlyForPathsWithAttributes) {
  writeWhole(dir_.path / "here", "x");
  EXPECT_TRUE(pathExists(*client_, path("here")));
  EXPECT_FALSE(pathExists(*client_, path("gone")));
  client_->close();
  // The file is still there; the answer is no because the attributes can no longer be asked for.
  EXPECT_FALSE(pathExists(*client_, path("here"))) << "a closed client counts as no";
}

}  // namespace
}  // namespace velnor::plugins
