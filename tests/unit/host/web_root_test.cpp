#include "host/web_root.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace velnor::host {
namespace {

namespace fs = std::filesystem;

// PREFIX/bin/velnor with PREFIX/share/velnor/web/index.html; a build tree build/host/velnor
// with no page beside it, and a neighbour build-other/ that only shares the name's start.
class WebRootTest : public ::testing::Test {
 protected:
  WebRootTest() {
    std::random_device rd;
    base_ = fs::temp_directory_path() / ("velnor-web-root-" + std::to_string(rd()));
    fs::create_directories(base_ / "prefix/bin");
    fs::create_directories(base_ / "prefix/share/velnor/web");
    std::ofstream(base_ / "prefix/share/velnor/web/index.html") << "i";
    fs::create_directories(base_ / "build/host");
    fs::create_directories(base_ / "build-other/host");
    fs::create_directories(base_ / "bare/bin");
  }
  ~WebRootTest() override { fs::remove_all(base_); }

  fs::path base_;
};

TEST_F(WebRootTest, InstalledPageFirstThenTheBuildTreesSourcePage) {
  const fs::path source = base_ / "source/web";
  struct Case {
    const char* name;
    fs::path executable;
    fs::path buildDir;
    fs::path expected;
  };
  const Case cases[] = {
      {"installed", base_ / "prefix/bin/velnor", base_ / "build", base_ / "prefix/share/velnor/web"},
      {"no build tree known", base_ / "build/host/velnor", {}, base_ / "build/share/velnor/web"},
      {"in the build tree", base_ / "build/host/velnor", base_ / "build", source},
      {"build dir given with a trailing slash", base_ / "build/host/velnor", base_ / "build/", source},
      {"a neighbour of the build tree", base_ / "build-other/host/velnor", base_ / "build",
       base_ / "build-other/share/velnor/web"},
      // Named where it was looked for, so the error says what is missing.
      {"neither", base_ / "bare/bin/velnor", base_ / "build", base_ / "bare/share/velnor/web"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webRootFor(c.executable, c.buildDir, source), c.expected) << c.name;
  }
}

TEST(WebRoot, ThisProgramsPageIsTheSourceTreesFromTheBuildTree) {
  // The test binary lives in the build tree, where no installed page is beside it.
  EXPECT_EQ(defaultWebRoot(), fs::path(VELNOR_SOURCE_DIR) / "web");
}

}  // namespace
}  // namespace velnor::host
