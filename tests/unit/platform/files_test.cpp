/*
 * Checks whole-file writes, streamed reading and writing, and the errors they report, on real
 * files in a temporary folder. One fixture supplies that folder to all the tests; the aliases
 * merely give the same fixture other suite names. Failures are expected to carry both the errno
 * value and the system's text for it, so the tests provoke real errors instead of faking them.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "platform/container.h"
#include "platform/uuid.h"

namespace velnor::platform {
namespace {

namespace fs = std::filesystem;

// Makes a new folder for each test and removes it with its content afterwards, so a test can count
// the entries in it.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velnor-files-" + newUuidString());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

using AtomicWrite = TempDir;

TEST_F(AtomicWrite, WritesWholeWithModeAndLeavesNoTemporaryFile) {
  const auto path = dir_ / "item";
  ASSERT_TRUE(writeFileAtomically(path, std::string_view("first"), 0600));
  ASSERT_TRUE(writeFileAtomically(path, std::string_view("second, longer"), 0600));
  EXPECT_EQ(*readFile(path), "second, longer");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry means the second write replaced the first and no temporary file stayed behind; a
  // leftover would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AtomicWrite, ConcurrentWritersEachLandWhole) {
  const auto path = dir_ / "shared";
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Each thread writes a body of one letter, thread 0 all 'a', thread 7 all 'h', so a mix of
      // two writers can be recognised.
      const std::string body(4096, static_cast<char>('a' + i));
      for (int k = 0; k < 20; ++k) ASSERT_TRUE(writeFileAtomically(path, std::string_view(body)));
    });
  }
  for (auto& t : threads) t.join();
  const std::string body = *readFile(path);
  // Asserted before body[0] is read below, which needs a file that is not empty.
  ASSERT_EQ(body.size(), 4096u);
  // Whichever of the 160 writes came last, each byte must equal the first; any other letter would
  // come from a second writer.
  EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos);
}

TEST_F(AtomicWrite, ReportsTheSystemsText) {
  auto r = writeFileAtomically(dir_ / "missing" / "x", std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory");
  auto read = readFile(dir_ / "nothing");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, ENOENT);
}

using LocalFileTest = TempDir;

TEST_F(LocalFileTest, StreamsInChunksToTheEndAndBack) {
  const std::string text(10'000, 'x');
  {
    // The inner block ends the writer's life before the file is opened for reading.
    auto out = LocalFile::createNoFollow(dir_ / "f");
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->writeAll(text.substr(0, 4'000)));
    ASSERT_TRUE(out->writeAll(text.substr(4'000)));
  }
  auto in = LocalFile::openForReading(dir_ / "f");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->size(), text.size());
  std::string chunk(4'096, '\0');
  std::vector<std::size_t> sizes;
  for (;;) {
    auto got = in->readUpTo(std::span(chunk));
    ASSERT_TRUE(got);
    sizes.push_back(*got);
    if (*got == 0) break;
  }
  // 10,000 bytes in chunks of 4,096: two full ones, the remaining 1,808, and then 0, which marks
  // the end and is not an error.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4'096, 4'096, 1'808, 0}));
  // Created again: emptied, not appended to.
  ASSERT_TRUE(LocalFile::createNoFollow(dir_ / "f"));
  EXPECT_EQ(*readFile(dir_ / "f"), "");
}

TEST_F(LocalFileTest, FailuresCarryTheSystemsError) {
  fs::create_directory(dir_ / "folder");
  // The link points to a name that does not exist. Following it would create "target", which the
  // last check of this test would find.
  fs::create_symlink(dir_ / "target", dir_ / "link");
  const struct {
    const char* name;
    // Brings the different result types of the calls to one type, so a single loop can check them
    // all. Success becomes an empty result, which the loop then reports as a failure of the case.
    std::function<Result<void>()> step;
    int code;
  } cases[] = {
      {"missing file",
       [&]() -> Result<void> {
         auto file = LocalFile::openForReading(dir_ / "none");
         if (file) return {};
         return file.error();
       },
       ENOENT},
      {"link at the name",
       [&]() -> Result<void> {
         auto file = LocalFile::createNoFollow(dir_ / "link");
         if (file) return {};
         return file.error();
       },
       ELOOP},
      {"reading a folder",
       [&]() -> Result<void> {
         // Linux lets a folder be opened for reading, and then the read fails with EISDIR. An
         // error from either call is passed on.
         auto file = LocalFile::openForReading(dir_ / "folder");
         if (!file) return file.error();
         std::array<char, 16> buffer{};
         auto got = file->readUpTo(std::span(buffer));
         if (got) return {};
         return got.error();
       },
       EISDIR},
  };
  for (const auto& c : cases) {
    auto result = c.step();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
    EXPECT_EQ(result.error().message, errnoText(c.code)) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "target")) << "nothing is made through the link";
}

TEST_F(TempDir, ContainerMakesItsFolders) {
  Container c(dir_ / "data");
  ASSERT_TRUE(c.ensureFolders().ok());
  EXPECT_TRUE(fs::is_directory(c.documents()));
  EXPECT_TRUE(fs::is_directory(c.applicationSupport()));
  EXPECT_TRUE(fs::is_directory(c.tmp()));
  // Pins the exact place below the root, as data kept from an earlier run is found again by this
  // path.
  EXPECT_EQ(c.applicationSupport(), dir_ / "data" / "Library" / "Application Support");
}

}  // namespace
}  // namespace velnor::platform
