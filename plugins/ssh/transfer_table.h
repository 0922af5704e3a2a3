#pragma once
// The running transfers of one session: each id's cancelled flag, and which transfer holds
// which target, so that two transfers of one target run one after the other.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace velnor::plugins {

// Thread safety: any thread. One lock guards both maps; it is held only for map steps (and
// released while waiting for a target).
class TransferTable {
 public:
  // Registers `id` as running (not cancelled).
  void add(const std::string& id);
  // Sets the cancelled flag of a registered id; nothing for an unknown one.
  void cancel(const std::string& id);
  // True when `id` is cancelled or no longer registered.
  bool isCancelled(const std::string& id) const;
  void remove(const std::string& id);
  bool empty() const;
  // Sets the cancelled flag of every registered id.
  void cancelAll();
  // Waits until no id is registered or `deadline` passed; true when none is.
  bool waitUntilEmpty(std::chrono::steady_clock::time_point deadline);

  // Waits until no other transfer holds `target`, then holds it for `id`. False (holding
  // nothing) when `id` was cancelled while it waited.
  bool acquireTarget(const std::string& target, const std::string& id);
  void releaseTarget(const std::string& target);

 private:
  bool cancelledLocked(const std::string& id) const;

  mutable std::mutex mutex_;  // guards flags_, heldTargets_
  std::condition_variable changed_;
  std::map<std::string, bool> flags_;  // id -> cancelled
  std::set<std::string> heldTargets_;
};

}  // namespace velnor::plugins
