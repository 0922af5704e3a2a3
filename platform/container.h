#pragma once
// The application's data folder, the stand-in for the app container.

#include <filesystem>

namespace velnor::platform {

// Folder layout under the data folder. Thread safety: immutable after construction.
class Container {
 public:
  explicit Container(std::filesystem::path root);

  // $XDG_DATA_HOME/velnor, else ~/.local/share/velnor.
  static std::filesystem::path defaultRoot();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path documents() const { return root_ / "Documents"; }
  std::filesystem::path applicationSupport() const { return root_ / "Library" / "Application Support"; }
  std::filesystem::path keychains() const { return root_ / "Library" / "Keychains"; }
  std::filesystem::path tmp() const { return root_ / "tmp"; }

  // Creates root, Documents, Application Support and tmp (owner-only); errors are ignored, as
  // each user of a folder reports its own failure.
  void ensureFolders() const;

 private:
  std::filesystem::path root_;
};

}  // namespace velnor::platform
