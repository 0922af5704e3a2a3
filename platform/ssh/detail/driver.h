#pragma once
// One unit of work on a connection's owner loop: a channel or a forwarding pump.

#include <poll.h>

#include <vector>

#include "platform/result.h"

namespace velnor::ssh {

// Thread safety: owner thread only.
class Driver {
 public:
  virtual ~Driver() = default;
  // One small step; true when it made progress and wants another turn at once.
  virtual bool step() = 0;
  // Finished: the loop drops it.
  virtual bool done() const = 0;
  // The connection ended (closed or lost): end at once with `reason`.
  virtual void abort(const platform::Error& reason) = 0;
  // Descriptors of its own to poll besides the session socket.
  virtual void addPollFds(std::vector<pollfd>& fds) const { (void)fds; }
};

}  // namespace velnor::ssh
