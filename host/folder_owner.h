#pragma once
// Which process owns a data folder: the one holding DATA/velnor.lock. Only the owner serves
// the folder's page, listens for handed-over URLs and clears what earlier runs left behind.

#include <filesystem>

#include "platform/container.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace velnor::host {

// Thread safety: one thread. The lock is the kernel's (flock): it goes with the process, so a
// host that was killed leaves no stale claim.
class FolderOwner {
 public:
  // True when the lock was free and is now held; false when another process holds it. Errors
  // name the lock file and the system's reason.
  platform::Result<bool> claim(const std::filesystem::path& dataDir);
  bool owns() const { return fd_.valid(); }

 private:
  platform::UniqueFd fd_;
};

// What no one can own any more once this host owns the folder: part files of downloads in
// Documents/Downloads (no transfer runs yet) and the staged and picked files below tmp/uploads
// and tmp/picked. Links are removed as links, never followed; anything else stays. Only for the
// folder's owner, before the first scene.
void clearLeftovers(const platform::Container& container);

}  // namespace velnor::host
