#pragma once
// The application's data folder, the stand-in for the app container.

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace velnor::platform {

// A NUL would cut a path short at the system call, so that another file is meant.
inline constexpr std::string_view kPathHasNulText = "Pfad enthält ein NUL-Zeichen (path contains NUL).";
bool hasNul(std::string_view path);

// Makes `folder` and its missing parents, each new one owner-only (0700, whatever the umask);
// folders that exist keep their mode. Fails, naming the folder and the reason, when one cannot
// be made or is not a folder. Thread safety: any thread.
Result<void> makeOwnerOnlyFolders(const std::filesystem::path& folder);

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
  // tmp/picked: each picked file's copy lies in a folder of its own below it.
  std::filesystem::path picked() const { return tmp() / "picked"; }
  // When `file` names a picked copy (picked()/FOLDER/NAME, ".." steps resolved as written),
  // removes its folder with everything in it and returns true; any other path is left alone.
  bool removePickedCopy(const std::string& file) const;
  // Documents/Downloads, made on every call; a failure to make it is ignored.
  std::filesystem::path downloads() const;
  // True when `path` names the downloads folder itself (standardised, symlinks resolved).
  bool isDownloadDir(const std::string& path) const;

  // Makes root, Documents, Application Support, Keychains and tmp where missing. Folders made
  // here are owner-only; folders that exist keep their mode (a --data-dir of /tmp stays as it
  // is). Fails, naming the folder and the reason, when one cannot be made or is not a folder.
  Result<void> ensureFolders() const;

 private:
  std::filesystem::path root_;
};

}  // namespace velnor::platform
