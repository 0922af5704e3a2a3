#pragma once
// A source of network path updates (the stand-in for the platform's path monitor).

#include <functional>
#include <memory>

#include "platform/dispatch.h"
#include "platform/netmon/network_path.h"

namespace velnor::platform {

// Thread safety: start() once and cancel() from any thread; the handler runs on the queue given
// to start(), one update at a time.
class PathMonitor {
 public:
  using Handler = std::function<void(const NetworkPath&)>;
  virtual ~PathMonitor() = default;

  // Delivers the current path once, then every change of it, to `handler` on `queue`.
  virtual void start(std::shared_ptr<SerialQueue> queue, Handler handler) = 0;
  // Stops updates: a handler already running finishes before it returns (unless called from
  // the handler), and work already queued runs no handler. Idempotent.
  virtual void cancel() = 0;
};

}  // namespace velnor::platform
