/*
 * Tracks each document pick from its presentation to its one answer. An upload goes through claim
 * and then finish, or unclaim when it fails; cancel and dropScene may come in between. Whoever
 * removes the entry under the mutex decides the outcome, so a later finish or cancel for that id
 * finds nothing and returns false.
 */
#include "host/pick_registry.h"

#include <optional>
#include <system_error>
#include <vector>

namespace velnor::host {

std::uint64_t PickRegistry::open(std::uint64_t sceneKey, Pick pick) {
  std::lock_guard lock(mutex_);
  // This drops an older pick even while its upload runs; that upload's finish then returns false.
  std::erase_if(picks_, [&](const auto& item) { return item.second.sceneKey == sceneKey; });
  const std::uint64_t id = nextId_++;
  picks_.emplace(id, Entry{sceneKey, std::move(pick), false});
  return id;
}

bool PickRegistry::claim(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = picks_.find(id);
  if (it == picks_.end() || it->second.uploading) return false;
  it->second.uploading = true;
  return true;
}

bool PickRegistry::claimed(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  const auto it = picks_.find(id);
  return it != picks_.end() && it->second.uploading;
}

void PickRegistry::unclaim(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (auto it = picks_.find(id); it != picks_.end()) it->second.uploading = false;
}

bool PickRegistry::finish(std::uint64_t id, std::filesystem::path file) {
  Pick pick;
  {
    std::lock_guard lock(mutex_);
    auto it = picks_.find(id);
    if (it == picks_.end() || !it->second.uploading) return false;
    pick = std::move(it->second.pick);
    picks_.erase(it);
  }
  // Posted after the lock is released, with only a weak reference, so a waiting answer does not
  // keep the delegate alive.
  pick.mainQueue->async([delegate = pick.delegate, file = std::move(file)] {
    std::error_code ec;
    auto d = delegate.lock();
    if (!d) {
      // The whole parent folder goes, so the caller must give each upload a folder of its own.
      std::filesystem::remove_all(file.parent_path(), ec);
      return;
    }
    d->documentPickerDidPick({file});
    // The delegate moves the file out; its staging folder is then empty and goes too.
    std::filesystem::remove(file.parent_path(), ec);
  });
  return true;
}

bool PickRegistry::cancel(std::uint64_t sceneKey, std::uint64_t id) {
  Pick pick;
  {
    std::lock_guard lock(mutex_);
    auto it = picks_.find(id);
    // Ids are shared by all scenes; the key check keeps one page from cancelling another's pick.
    if (it == picks_.end() || it->second.sceneKey != sceneKey) return false;
    pick = std::move(it->second.pick);
    picks_.erase(it);
  }
  pick.mainQueue->async([delegate = pick.delegate] {
    if (auto d = delegate.lock()) d->documentPickerWasCancelled();
  });
  return true;
}

void PickRegistry::dropScene(std::uint64_t sceneKey) {
  std::lock_guard lock(mutex_);
  std::erase_if(picks_, [&](const auto& item) { return item.second.sceneKey == sceneKey; });
}

}  // namespace velnor::host
