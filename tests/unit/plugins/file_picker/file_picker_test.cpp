#include <gtest/gtest.h>

#include <fstream>

#include "plugins/file_picker/file_picker_plugin.h"
#include "tests/unit/plugins/plugin_harness.h"

namespace velnor::plugins {
namespace {

namespace fs = std::filesystem;
using testing::PluginHarness;

// A view that remembers the delegate of each presentation; the test plays the user.
class FakeView : public bridge::SceneView {
 public:
  void presentDocumentPicker(std::weak_ptr<bridge::DocumentPickerDelegate> delegate) override {
    std::lock_guard lock(mutex_);
    delegates_.push_back(std::move(delegate));
  }
  std::size_t presented() {
    std::lock_guard lock(mutex_);
    return delegates_.size();
  }
  std::weak_ptr<bridge::DocumentPickerDelegate> last() {
    std::lock_guard lock(mutex_);
    return delegates_.back();
  }

 private:
  std::mutex mutex_;  // guards delegates_
  std::vector<std::weak_ptr<bridge::DocumentPickerDelegate>> delegates_;
};

class FilePicker : public ::testing::Test {
 protected:
  std::shared_ptr<FilePickerPlugin> make(bool withView = true) {
    if (withView) harness_.context().view = view_;
    return std::make_shared<FilePickerPlugin>(harness_.context());
  }
  std::string resolvedPath(const bridge::CallAnswer& a, const char* key) {
    EXPECT_TRUE(a.resolved) << a.message;
    return a.data.contains(key) ? std::string(a.data.at(key).as_string()) : "";
  }
  fs::path downloads() { return harness_.container().downloads(); }
  fs::path writeFile(const fs::path& path, const std::string& body = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << body;
    return path;
  }
  // Runs `work` on the main queue, as the picker's delegate calls arrive there.
  void onMain(std::function<void()> work) {
    std::promise<void> done;
    harness_.context().mainQueue->async([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }
  void waitPresented(std::size_t n) {
    for (int i = 0; i < 5000 && view_->presented() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(view_->presented(), n);
  }

  PluginHarness harness_;
  std::shared_ptr<FakeView> view_ = std::make_shared<FakeView>();
};

TEST_F(FilePicker, SaveTargetPathCleansTheName) {
  auto p = make();
  const fs::path exports = harness_.container().documents() / "Exports";
  const struct {
    const char* name;
    std::optional<std::string> input;
    std::string expected;
  } cases[] = {
      {"plain", "report.tar.gz", "report.tar.gz"},
      {"folders", "a/b/report.tar.gz", "report.tar.gz"},
      {"trailing slash", "a/b/", "b"},
      {"backslashes", "..\\..\\x", "x"},
      {"only slashes", "///", "velnor-export"},
      {"dot", ".", "velnor-export"},
      {"dot dot", "..", "velnor-export"},
      {"empty", "", "velnor-export"},
      {"absent", std::nullopt, "velnor-export"},
      {"dot dot after folder", "a/..", "velnor-export"},
  };
  for (const auto& c : cases) {
    bridge::Object options;
    if (c.input) options["name"] = *c.input;
    EXPECT_EQ(resolvedPath(PluginHarness::call(*p, "saveTargetPath", options), "path"), (exports / c.expected).string())
        << c.name;
  }
  EXPECT_TRUE(fs::is_directory(exports));

  auto nul = PluginHarness::call(*p, "saveTargetPath", {{"name", std::string("a\0b.txt", 7)}});
  EXPECT_FALSE(nul.resolved);
  EXPECT_EQ(nul.message, platform::kPathHasNulText);
}

// Paths reach the page in text frames: a data folder whose path is not UTF-8 gives a clear
// error instead of a path a browser would drop the connection for.
TEST_F(FilePicker, PathsThatAreNotUtf8AreRefused) {
  auto context = harness_.context();
  context.view = view_;
  context.container = std::make_shared<platform::Container>(harness_.container().root() / "data-\xff");
  ASSERT_TRUE(context.container->ensureFolders().ok());
  auto p = std::make_shared<FilePickerPlugin>(context);
  for (const char* method : {"downloadDir", "saveTargetPath"}) {
    auto a = PluginHarness::call(*p, method);
    EXPECT_FALSE(a.resolved) << method;
    EXPECT_TRUE(a.message.starts_with(FilePickerPlugin::kPathNotUtf8)) << method << ": " << a.message;
    EXPECT_NE(a.message.find("data-\xEF\xBF\xBD"), std::string::npos) << a.message;
  }
  auto pending = PluginHarness::start(*p, "pickFile");
  waitPresented(1);
  const fs::path staged = writeFile(harness_.container().tmp() / "staging" / "a.txt");
  onMain([&] { view_->last().lock()->documentPickerDidPick({staged}); });
  auto picked = pending.get();
  EXPECT_FALSE(picked.resolved);
  EXPECT_TRUE(picked.message.starts_with(FilePickerPlugin::kPathNotUtf8)) << picked.message;
  EXPECT_TRUE(fs::is_empty(context.container->tmp() / "picked")) << "no folder left behind";
}

TEST_F(FilePicker, DownloadDirAndIsDownloadDir) {
  auto p = make();
  const fs::path dir = downloads();
  EXPECT_EQ(resolvedPath(PluginHarness::call(*p, "downloadDir"), "dir"), dir.string());
  EXPECT_TRUE(fs::is_directory(dir));

  const fs::path link = harness_.container().root() / "link-to-downloads";
  fs::create_directory_symlink(dir, link);
  fs::create_directories(dir / "sub");
  const struct {
    std::string path;
    bool expected;
  } cases[] = {
      {dir.string(), true},
      {dir.string() + "/", true},
      {dir.string() + "/./", true},
      {(dir / "sub" / "..").string(), true},
      {link.string(), true},
      {(dir / "sub").string(), false},
      {harness_.container().documents().string(), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(harness_.container().isDownloadDir(c.path), c.expected) << c.path;
}

TEST_F(FilePicker, PublishDownloadOnlyForFilesDirectlyInDownloads) {
  auto p = make();
  const fs::path file = writeFile(downloads() / "file.txt");
  writeFile(downloads() / "sub" / "deep.txt");
  writeFile(harness_.container().documents() / "other.txt");

  auto ok = PluginHarness::call(*p, "publishDownload", {{"path", file.string()}});
  EXPECT_EQ(resolvedPath(ok, "location"),
            "Dateien \u203A Auf meinem iPhone \u203A Velnor \u203A Downloads \u203A file.txt");
  // A downloaded name may hold a backslash, which is no separator here.
  const fs::path slashed = writeFile(downloads() / "back\\slash.txt");
  EXPECT_EQ(resolvedPath(PluginHarness::call(*p, "publishDownload", {{"path", slashed.string()}}), "location"),
            "Dateien \u203A Auf meinem iPhone \u203A Velnor \u203A Downloads \u203A back\\slash.txt");
  // With a NUL the system would see only "…/file.txt", which exists: still no such file.
  const std::string withNul = file.string() + std::string("\0.x", 3);
  for (const std::string& path : {(downloads() / "sub" / "deep.txt").string(), (downloads() / "missing.txt").string(),
                                  (harness_.container().documents() / "other.txt").string(), std::string(), withNul}) {
    auto a = PluginHarness::call(*p, "publishDownload", {{"path", path}});
    EXPECT_FALSE(a.resolved) << path;
    EXPECT_EQ(a.message, "Datei nicht gefunden.") << path;
  }
  auto absent = PluginHarness::call(*p, "publishDownload");
  EXPECT_EQ(absent.message, "Datei nicht gefunden.");
}

TEST_F(FilePicker, NoViewRejects) {
  auto p = make(/*withView=*/false);
  auto a = PluginHarness::call(*p, "pickFile");
  EXPECT_FALSE(a.resolved);
  EXPECT_EQ(a.message, "Keine Ansicht.");
}

TEST_F(FilePicker, PickMovesTheFileIntoItsOwnFolder) {
  auto p = make();
  std::vector<std::string> paths;
  for (int i = 0; i < 2; ++i) {
    auto pending = PluginHarness::start(*p, "pickFile");
    waitPresented(static_cast<std::size_t>(i) + 1);
    const fs::path staged =
        writeFile(harness_.container().tmp() / "staging" / std::to_string(i) / "same.txt", "body " + std::to_string(i));
    onMain([&] { view_->last().lock()->documentPickerDidPick({staged}); });
    auto a = pending.get();
    paths.push_back(resolvedPath(a, "path"));
    EXPECT_FALSE(fs::exists(staged)) << "moved, not copied";
  }
  ASSERT_NE(paths[0], paths[1]);
  for (int i = 0; i < 2; ++i) {
    const fs::path got(paths[i]);
    EXPECT_EQ(got.filename(), "same.txt");
    EXPECT_EQ(got.parent_path().parent_path(), harness_.container().tmp() / "picked");
    EXPECT_EQ(got.parent_path().filename().string().size(), 36u);
    std::ifstream in(got);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(body, "body " + std::to_string(i));
  }
}

TEST_F(FilePicker, SecondPickReplacesFirstAndCancelResolvesEmpty) {
  auto p = make();
  auto first = PluginHarness::start(*p, "pickFile");
  waitPresented(1);
  auto second = PluginHarness::start(*p, "pickFile");
  waitPresented(2);
  auto a = first.get();
  EXPECT_TRUE(a.resolved);
  EXPECT_TRUE(a.data.empty());

  onMain([&] { view_->last().lock()->documentPickerWasCancelled(); });
  auto b = second.get();
  EXPECT_TRUE(b.resolved);
  EXPECT_TRUE(b.data.empty());

  auto third = PluginHarness::start(*p, "pickFile");
  waitPresented(3);
  onMain([&] { view_->last().lock()->documentPickerDidPick({}); });
  auto c = third.get();
  EXPECT_TRUE(c.resolved);
  EXPECT_TRUE(c.data.empty());
  // A late delegate call with nothing pending changes nothing.
  onMain([&] { view_->last().lock()->documentPickerWasCancelled(); });
}

TEST_F(FilePicker, MissingStagedFileRejectsWithTheSystemsText) {
  auto p = make();
  auto pending = PluginHarness::start(*p, "pickFile");
  waitPresented(1);
  onMain([&] { view_->last().lock()->documentPickerDidPick({harness_.container().tmp() / "gone.txt"}); });
  auto a = pending.get();
  EXPECT_FALSE(a.resolved);
  EXPECT_EQ(a.message, "No such file or directory");
}

}  // namespace
}  // namespace velnor::plugins
