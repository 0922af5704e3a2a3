/*
 * Claims a data folder through a lock on a file in it, and removes what earlier runs left there.
 * The lock lasts as long as fd_ stays open, so the FolderOwner must outlive all use of the folder.
 */
#include "host/folder_owner.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "host/download_route.h"
#include "platform/files.h"

namespace velnor::host {

namespace fs = std::filesystem;

namespace {
void removeEntries(const fs::path& folder, bool (*which)(const fs::directory_entry&)) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& entry : it) {
    if (which(entry)) fs::remove_all(entry.path(), ec);  // a link goes as a link
  }
}
}  // namespace

platform::Result<bool> FolderOwner::claim(const fs::path& dataDir) {
  const fs::path path = dataDir / "velnor.lock";
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    // Saved at once, as building the message may change errno.
    const int err = errno;
    return platform::Error{"cannot open " + path.string() + ": " + platform::errnoText(err), err};
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    // Another holder is an ordinary answer, not an error; the local descriptor closes on return.
    if (err == EWOULDBLOCK) return false;
    return platform::Error{"cannot lock " + path.string() + ": " + platform::errnoText(err), err};
  }
  fd_ = std::move(fd);
  return true;
}

void clearLeftovers(const platform::Container& container) {
  removeEntries(container.documents() / "Downloads", [](const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    std::error_code ec;
    // symlink_status looks at the link itself, so a link to a directory qualifies for removal
    // while a real directory stays. An entry whose status cannot be read stays too.
    return name.size() > kPartSuffix.size() && name.ends_with(kPartSuffix) &&
           entry.symlink_status(ec).type() != fs::file_type::directory && !ec;
  });
  for (const char* staging : {"uploads", "picked"}) {
    removeEntries(container.tmp() / staging, [](const fs::directory_entry&) { return true; });
  }
}

}  // namespace velnor::host
