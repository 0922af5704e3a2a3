/*
 * Exercises the container that holds the program's data folders, against real folders on disk.
 * Most tests run in a fresh temporary folder made by the fixture, call ensureFolders() or
 * removePickedCopy(), and then read modes and existence back from the file system instead of
 * trusting the returned result alone. The last test needs no folder: it changes XDG_DATA_HOME and
 * HOME and checks which default root follows, with guard objects putting both variables back. The
 * environment belongs to the whole process, so those guards must be made before the first change.
 */
#include "platform/container.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "platform/uuid.h"

namespace velnor::platform {
namespace {

namespace fs = std::filesystem;

// Permission bits with setuid, setgid and sticky, without the file type. A failed stat gives 0,
// which would pass a check that group and others have no access, so callers that must know the
// folder exists need a second check.
unsigned modeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class ContainerFolders : public ::testing::Test {
 protected:
  // The random part of the name keeps tests and parallel runs out of each other's folders.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velnor-container-" + newUuidString());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // A test may leave the folder without write permission, and then its entries could not be
    // removed. Owner access is added first, and the error_code overloads keep a failed cleanup
    // from throwing.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(ContainerFolders, AnExistingFolderKeepsItsModeAndNewFoldersAreOwnerOnly) {
  // Set explicitly, because the mode a new folder gets depends on the umask of whoever runs the
  // tests.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  Container container(dir_);
  ASSERT_TRUE(container.ensureFolders().ok());
  EXPECT_EQ(modeOf(dir_), 0755u) << "a --data-dir such as /tmp must stay as it is";
  // "Library" is listed too: it is the parent made on the way to "Application Support", and an
  // intermediate folder must be as private as the last one.
  for (const auto& made : {container.documents(), container.applicationSupport(), container.keychains(),
                           container.tmp(), dir_ / "Library"}) {
    EXPECT_EQ(modeOf(made) & 0077, 0u) << made;
    // Tells a private folder from a missing one, for which modeOf() gives 0: 0 & 0077 passes the
    // line above, 0 & 0700 fails here.
    EXPECT_NE(modeOf(made) & 0700, 0u) << made;
  }
  // A second start changes nothing, also where the user has opened a folder up.
  ASSERT_EQ(::chmod(container.documents().c_str(), 0750), 0);
  ASSERT_TRUE(container.ensureFolders().ok());
  EXPECT_EQ(modeOf(container.documents()), 0750u);
}

TEST_F(ContainerFolders, MissingParentsOfTheRootAreMadeOwnerOnly) {
  // Three levels are missing here, so both the outermost new parent and the root itself can be
  // checked.
  Container container(dir_ / "a" / "b" / "data");
  ASSERT_TRUE(container.ensureFolders().ok());
  EXPECT_EQ(modeOf(dir_ / "a") & 0077, 0u);
  EXPECT_EQ(modeOf(dir_ / "a" / "b" / "data") & 0077, 0u);
  EXPECT_TRUE(fs::is_directory(container.tmp()));
}

TEST_F(ContainerFolders, FailsNamingTheFolderAndTheReason) {
  std::ofstream(dir_ / "file") << "x";
  fs::create_directories(dir_ / "lib-blocked");
  std::ofstream(dir_ / "lib-blocked" / "Library") << "x";
  const struct {
    const char* name;
    fs::path root;
    // The path the message must name. It can lie deeper than the root: where "Library" is a file,
    // the folder that could not be made below it is named, not "Library".
    fs::path named;
  } cases[] = {
      {"root is a file", dir_ / "file", dir_ / "file"},
      {"root under a file", dir_ / "file" / "data", dir_ / "file" / "data"},
      {"Library is a file", dir_ / "lib-blocked", dir_ / "lib-blocked" / "Library" / "Application Support"},
  };
  for (const auto& c : cases) {
    auto made = Container(c.root).ensureFolders();
    ASSERT_FALSE(made.ok()) << c.name;
    EXPECT_EQ(made.error().message, "cannot make the data folder " + c.named.string() + ": Not a directory") << c.name;
  }
  if (::geteuid() != 0) {  // root writes anywhere
    // Mode 0500 lets the owner list and enter the folder but not add to it, so making "data" fails
    // with EACCES. TearDown() gives the write permission back.
    ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
    auto made = Container(dir_ / "data").ensureFolders();
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message, "cannot make the data folder " + (dir_ / "data").string() + ": Permission denied");
  }
}

// A picked copy lies exactly two levels down, as picked()/F/a.txt, and its folder F goes with it.
// With one level less, the parent to remove would be picked() itself, and all other copies would
// be lost.
TEST_F(ContainerFolders, OnlyAPickedCopyHasItsFolderRemoved) {
  const Container container(dir_);
  const fs::path folder = container.picked() / "F";
  fs::create_directories(folder);
  std::ofstream(folder / "a.txt") << "copy";
  std::ofstream(container.picked() / "loose.txt") << "loose";
  fs::create_directories(container.documents());
  std::ofstream(container.documents() / "keep.txt") << "keep";
  // Must be left alone: outside the picked folders, or reaching out of them by "..".
  for (const fs::path& other :
       {container.picked() / "loose.txt", container.picked() / "F", container.documents() / "keep.txt",
        container.picked() / "F" / ".." / ".." / "Documents" / "keep.txt", container.picked() / "F" / "",
        fs::path("a.txt"), fs::path()}) {
    // Each path breaks the shape in its own way: no folder of its own, the folder itself, another
    // tree, a ".." behind a matching beginning, an empty file name, a relative path, and no path.
    EXPECT_FALSE(container.removePickedCopy(other.string())) << other;
  }
  // A false result does not prove that nothing was deleted, so the files are looked up as well.
  EXPECT_TRUE(fs::exists(folder / "a.txt"));
  EXPECT_TRUE(fs::exists(container.picked() / "loose.txt"));
  EXPECT_TRUE(fs::exists(container.documents() / "keep.txt"));
  EXPECT_TRUE(container.removePickedCopy((folder / "a.txt").string()));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(container.picked() / "loose.txt"));
}

// Restores one environment variable at the end of its scope.
class EnvironmentVariable {
 public:
  explicit EnvironmentVariable(const char* name) : name_(name) {
    // The value is copied, since the pointer from getenv may no longer hold it once the variable
    // is changed.
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  ~EnvironmentVariable() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Not copyable: a second object would restore the variable again, at the end of a different
  // scope.
  EnvironmentVariable(const EnvironmentVariable&) = delete;
  EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

 private:
  // Kept as a bare pointer, so the name must outlive the object; the string literals used below
  // do.
  const char* name_;
  // Empty when the variable was not set, which differs from set to an empty string: the first is
  // unset again, the second is set back to "".
  std::optional<std::string> saved_;
};

TEST(ContainerDefaultRoot, NeverInASharedTemporaryFolder) {
  EnvironmentVariable xdg("XDG_DATA_HOME");
  EnvironmentVariable home("HOME");
  ::setenv("XDG_DATA_HOME", "/xdg", 1);
  ASSERT_TRUE(Container::defaultRoot().ok());
  // XDG_DATA_HOME wins while HOME is still whatever the caller had; HOME counts once the first is
  // unset.
  EXPECT_EQ(*Container::defaultRoot(), fs::path("/xdg/velnor"));
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(*Container::defaultRoot(), fs::path("/home/someone/.local/share/velnor"));

  // Without HOME: the account's home from the user database, or no default at all.
  ::unsetenv("HOME");
  auto root = Container::defaultRoot();
  // Either outcome is right, depending on whether the machine's user database has a home for this
  // account. What must not happen is a quiet fallback to the temporary folder.
  if (root) {
    EXPECT_FALSE(root->string().starts_with(fs::temp_directory_path().string())) << *root;
    EXPECT_TRUE(root->string().ends_with("/.local/share/velnor")) << *root;
  } else {
    EXPECT_EQ(root.error().message, "no home folder for the data folder: set HOME or give --data-dir");
  }
}

}  // namespace
}  // namespace velnor::platform
