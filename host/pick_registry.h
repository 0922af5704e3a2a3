#pragma once
// Document picks presented to pages and waiting for the page's file or its cancel.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "bridge/scene_view.h"
#include "platform/dispatch.h"

namespace velnor::host {

// Thread safety: any thread. The delegate always hears back on its main queue, at most once
// per pick. A scene has at most one open pick: a new presentation replaces the older one.
class PickRegistry {
 public:
  struct Pick {
    std::weak_ptr<bridge::DocumentPickerDelegate> delegate;
    std::shared_ptr<platform::SerialQueue> mainQueue;
  };

  // Opens a pick for scene `sceneKey` and returns its id (never 0).
  std::uint64_t open(std::uint64_t sceneKey, Pick pick);
  // Reserves an open pick for one upload; false when unknown, replaced or already uploading.
  bool claim(std::uint64_t id);
  // True while pick `id` is open and reserved for an upload (not cancelled, replaced or dropped).
  bool claimed(std::uint64_t id) const;
  // The upload of a claimed pick failed: it is open again.
  void unclaim(std::uint64_t id);
  // The upload of a claimed pick landed at `file`: the delegate's didPick runs on the main
  // queue. False when the pick was cancelled or replaced meanwhile (the file is the caller's).
  bool finish(std::uint64_t id, std::filesystem::path file);
  // The page cancelled scene `sceneKey`'s pick `id`: the delegate's wasCancelled runs.
  bool cancel(std::uint64_t sceneKey, std::uint64_t id);
  // The scene is gone: its pick is forgotten without an answer.
  void dropScene(std::uint64_t sceneKey);

 private:
  struct Entry {
    std::uint64_t sceneKey = 0;
    Pick pick;
    bool uploading = false;
  };

  mutable std::mutex mutex_;  // guards picks_, nextId_
  std::map<std::uint64_t, Entry> picks_;
  std::uint64_t nextId_ = 1;
};

}  // namespace velnor::host
