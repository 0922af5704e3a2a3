#pragma once
// The application's data folder, the stand-in for the app container.

#include <filesystem>

#include "platform/result.h"

namespace velnor::platform {

// Folder layout under the data folder. Thread safety: immutable after construction.
class Container {
 public:
  explicit Container(std::filesystem::path root);

  // $XDG_DATA_HOME/velnor, else ~/.local/share/velnor (the account's home folder when HOME is
  // not set). Never a shared folder: fails when there is no home to put it in.
  static Result<std::filesystem::path> defaultRoot();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path documents() const { return root_ / "Documents"; }
  std::filesystem::path applicationSupport() const { return root_ / "Library" / "Application Support"; }
  std::filesystem::path keychains() const { return root_ / "Library" / "Keychains"; }
  std::filesystem::path tmp() const { return root_ / "tmp"; }

  // Makes root, Documents, Application Support, Keychains and tmp where missing. Folders made
  // here are owner-only; folders that exist keep their mode (a --data-dir of /tmp stays as it
  // is). Fails, naming the folder and the reason, when one cannot be made or is not a folder.
  Result<void> ensureFolders() const;

 private:
  std::filesystem::path root_;
};

}  // namespace velnor::platform
