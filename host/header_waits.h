#pragma once
// Connections waiting for their request header, oldest first, so that a flood of idle or
// half-open connections cannot hold the host's descriptors and keep a real page out.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace velnor::host {

// Thread safety: any thread. The end functions run on the caller's thread, never under the lock.
class HeaderWaits {
 public:
  // `limit` waits are kept; at least one.
  explicit HeaderWaits(std::size_t limit) : limit_(limit > 0 ? limit : 1) {}

  // Records a connection that now waits for a header; `end` ends it (from any thread). When
  // that passes the limit, the longest-waiting connection is ended. Returns the wait's ticket.
  std::uint64_t add(std::function<void()> end);
  // The connection's header came (or it ended): it no longer counts. Unknown tickets are ignored.
  void remove(std::uint64_t ticket);
  // Ends the longest-waiting connection, freeing its descriptor. False when none waits.
  bool endOldest();

  std::size_t size() const;

 private:
  std::size_t limit_;
  mutable std::mutex mutex_;                              // guards waits_, next_
  std::map<std::uint64_t, std::function<void()>> waits_;  // by ticket: oldest first
  std::uint64_t next_ = 1;
};

}  // namespace velnor::host
