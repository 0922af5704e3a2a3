#pragma once
// What the scene hands each plugin it creates.

#include <functional>
#include <memory>
#include <string_view>

#include "bridge/json.h"
#include "bridge/scene_view.h"
#include "platform/container.h"
#include "platform/dispatch.h"
#include "platform/netmon/path_monitor.h"

namespace velnor::bridge {

// Sends one event frame for the plugin named `jsName`. Any thread; may block (back-pressure).
using EventEmitter = std::function<void(std::string_view jsName, std::string_view event, Object payload)>;
// Makes a source of network path updates. Any thread.
using PathMonitorFactory = std::function<std::unique_ptr<platform::PathMonitor>()>;

struct PluginContext {
  EventEmitter emit;
  std::shared_ptr<SceneView> view;                   // null: the scene has no view (stdio)
  std::shared_ptr<platform::Container> container;    // the data folder
  platform::Dispatcher* dispatcher = nullptr;        // shared worker pool, outlives the plugins
  std::shared_ptr<platform::SerialQueue> mainQueue;  // the host's main queue
  PathMonitorFactory makePathMonitor;                // null: no path updates
};

}  // namespace velnor::bridge
