/*
 * Builds a small web root on disk and checks which request targets resolve to a file, which are
 * merely not found and which are forbidden for leading outside. Links are part of the tree,
 * because a target can look harmless as text and still end elsewhere. The content type table at
 * the end needs no files, as the type comes from the name alone.
 */
#include "host/static_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace velnor::host {
namespace {

namespace fs = std::filesystem;
using Outcome = StaticLookup::Outcome;

class StaticFilesTest : public ::testing::Test {
 protected:
  StaticFilesTest() {
    std::random_device rd;
    // The random suffix keeps test processes that run at the same time out of each other's
    // folders.
    base_ = fs::temp_directory_path() / ("velnor-static-" + std::to_string(rd()));
    root_ = base_ / "web";
    fs::create_directories(root_ / "css");
    fs::create_directories(root_ / "empty");
    fs::create_directories(base_ / "web-other");
    std::ofstream(root_ / "index.html") << "i";
    std::ofstream(root_ / "css" / "a.css") << "c";
    std::ofstream(base_ / "outside.txt") << "o";
    std::ofstream(base_ / "web-other" / "x.js") << "x";
    // Three kinds of link: a file link that leaves the root, one that stays inside and a folder
    // link that leaves. Only the second may be served.
    fs::create_symlink(base_ / "outside.txt", root_ / "link-out.txt");
    fs::create_symlink(root_ / "css" / "a.css", root_ / "link-in.css");
    fs::create_symlink(base_ / "web-other", root_ / "dir-out");
  }
  ~StaticFilesTest() override { fs::remove_all(base_); }

  fs::path base_;
  fs::path root_;
};

TEST_F(StaticFilesTest, ResolvesInsideTheRootOnly) {
  const StaticFiles files(root_);
  // Percent escapes count as what they decode to: "/%2E%2E/outside.txt" is "/../outside.txt" and
  // is forbidden, though that file exists. A query is cut off before the lookup, and a folder
  // without an index.html is not found.
  struct Case {
    const char* target;
    Outcome outcome;
    const char* file;  // relative to the root, when found
  } cases[] = {
      {"/", Outcome::found, "index.html"},
      {"/index.html", Outcome::found, "index.html"},
      {"/./css//a.css", Outcome::found, "css/a.css"},
      {"/link-in.css", Outcome::found, "css/a.css"},
      {"/css/a.css?v=2", Outcome::found, "css/a.css"},
      {"/empty/", Outcome::notFound, nullptr},
      {"/missing", Outcome::notFound, nullptr},
      {"/..", Outcome::forbidden, nullptr},
      {"/css/../../outside.txt", Outcome::forbidden, nullptr},
      {"/%2E%2E/outside.txt", Outcome::forbidden, nullptr},
      {"/link-out.txt", Outcome::forbidden, nullptr},
      {"/dir-out/x.js", Outcome::forbidden, nullptr},
      {"/index.html%00", Outcome::forbidden, nullptr},
      {"relative", Outcome::forbidden, nullptr},
      {"", Outcome::forbidden, nullptr},
  };
  for (const auto& c : cases) {
    const auto found = files.resolve(c.target);
    EXPECT_EQ(found.outcome, c.outcome) << c.target;
    if (c.file != nullptr) {
      // resolve() gives the path with links followed, so "/link-in.css" is expected as css/a.css.
      // canonical() also covers a temporary folder that is itself reached through a link.
      EXPECT_EQ(found.file, fs::canonical(root_ / c.file)) << c.target;
    }
  }
}

TEST_F(StaticFilesTest, SiblingFolderWithTheRootsNameAsPrefixIsOutside) {
  // "/web-other" starts with "/web" as a string, but is not inside it.
  fs::create_symlink(base_ / "web-other" / "x.js", root_ / "sibling.js");
  EXPECT_EQ(StaticFiles(root_).resolve("/sibling.js").outcome, Outcome::forbidden);
}

TEST_F(StaticFilesTest, MissingRootServesNothing) {
  // Even "/" is notFound here, not forbidden, and building the object on a missing folder does not
  // throw.
  EXPECT_EQ(StaticFiles(base_ / "nope").resolve("/").outcome, Outcome::notFound);
}

TEST(ContentTypeTest, Table) {
  // The extension is compared without regard to case, as "a.JS" shows; an unknown or absent one
  // gives the generic binary type.
  struct Case {
    const char* file;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"a.JS", "text/javascript; charset=utf-8"},
      {"m.mjs", "text/javascript; charset=utf-8"},
      {"s.css", "text/css; charset=utf-8"},
      {"d.json", "application/json"},
      {"i.svg", "image/svg+xml"},
      {"p.png", "image/png"},
      {"f.woff2", "font/woff2"},
      {"w.wasm", "application/wasm"},
      {"noext", "application/octet-stream"},
      {"x.exe", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(StaticFiles::contentType(c.file), c.type) << c.file;
}

}  // namespace
}  // namespace velnor::host
