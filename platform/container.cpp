#include "platform/container.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.h"

namespace velnor::platform {

namespace {

// The account's home folder from the user database, for a process started without HOME.
std::filesystem::path accountHome() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  if (found->pw_dir == nullptr || found->pw_dir[0] != '/') return {};
  return found->pw_dir;
}

// Standardised (no "." or ".." parts, no trailing slash), absolute, symlinks resolved where
// the path exists.
std::string resolved(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) p = path;
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  std::filesystem::path real = std::filesystem::weakly_canonical(p, ec);
  if (!ec) p = real;
  return p.string();
}

}  // namespace

Result<void> makeOwnerOnlyFolders(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error{"cannot make the data folder " + folder.string() + ": " + errnoText(ENOTDIR), ENOTDIR};
  }
  if (errno != ENOENT) {
    const int err = errno;
    return Error{"cannot make the data folder " + folder.string() + ": " + errnoText(err), err};
  }
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto parent = makeOwnerOnlyFolders(folder.parent_path()); !parent) return parent;
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const int err = errno;
    if (err == EEXIST) return {};
    return Error{"cannot make the data folder " + folder.string() + ": " + errnoText(err), err};
  }
  // The umask can only take bits away, and one such as 0277 takes the owner's own.
  ::chmod(folder.c_str(), 0700);
  return {};
}

bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

Container::Container(std::filesystem::path root) : root_(std::move(root)) {}

Result<std::filesystem::path> Container::defaultRoot() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    return std::filesystem::path(xdg) / "velnor";
  }
  std::filesystem::path home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env == '/') home = env;
  if (home.empty()) home = accountHome();
  // A temporary folder would be shared with every other local user: no default then.
  if (home.empty()) return Error{"no home folder for the data folder: set HOME or give --data-dir"};
  return home / ".local" / "share" / "velnor";
}

std::filesystem::path Container::downloads() const {
  std::filesystem::path dir = documents() / "Downloads";
  (void)makeOwnerOnlyFolders(dir);
  return dir;
}

bool Container::isDownloadDir(const std::string& path) const {
  return resolved(std::filesystem::path(path)) == resolved(downloads());
}

bool Container::removePickedCopy(const std::string& file) const {
  const auto path = std::filesystem::path(file).lexically_normal();
  const auto folder = path.parent_path();
  if (!path.has_filename() || folder.parent_path() != picked().lexically_normal()) return false;
  std::error_code ec;
  // A link in its place goes as a link; nothing it points to is touched.
  std::filesystem::remove_all(folder, ec);
  return !ec;
}

Result<void> Container::ensureFolders() const {
  for (const auto& folder : {root_, documents(), applicationSupport(), keychains(), tmp()}) {
    if (auto made = makeOwnerOnlyFolders(folder); !made) return made;
  }
  return {};
}

}  // namespace velnor::platform
