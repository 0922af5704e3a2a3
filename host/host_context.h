#pragma once
// What every HTTP and WebSocket session of the server shares.

#include <atomic>
#include <cstdint>
#include <memory>

#include "host/access.h"
#include "host/header_waits.h"
#include "host/pick_registry.h"
#include "host/static_files.h"
#include "host/ws_registry.h"

namespace velnor::host {

class AppDelegate;

// Thread safety: immutable apart from the atomic counter and the (thread-safe) registries.
struct HostContext {
  HostContext(AppDelegate& app, AccessPolicy access, StaticFiles files, std::size_t maxHeaderWaits)
      : app(app),
        access(std::move(access)),
        files(std::move(files)),
        waiting(std::make_shared<HeaderWaits>(maxHeaderWaits)) {}

  AppDelegate& app;
  const AccessPolicy access;
  const StaticFiles files;
  const std::shared_ptr<PickRegistry> picks = std::make_shared<PickRegistry>();
  const std::shared_ptr<WsRegistry> sessions = std::make_shared<WsRegistry>();
  const std::shared_ptr<HeaderWaits> waiting;  // connections before (or between) their requests
  std::atomic<std::uint64_t> nextSceneKey{1};
};

}  // namespace velnor::host
