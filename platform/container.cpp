#include "platform/container.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

namespace velnor::platform {

Container::Container(std::filesystem::path root) : root_(std::move(root)) {}

std::filesystem::path Container::defaultRoot() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    return std::filesystem::path(xdg) / "velnor";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".local" / "share" / "velnor";
  }
  return std::filesystem::temp_directory_path() / "velnor";
}

void Container::ensureFolders() const {
  for (const auto& folder : {root_, documents(), applicationSupport(), keychains(), tmp()}) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
  }
  // Owner-only is the real protection here; the folders hold keys and picked files.
  ::chmod(root_.c_str(), 0700);
  ::chmod(keychains().c_str(), 0700);
}

}  // namespace velnor::platform
