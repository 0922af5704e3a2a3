#pragma once
// Plugin base: identifier, jsName, the ordered method table, the load hook, listeners.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/json.h"
#include "bridge/plugin_call.h"
#include "bridge/plugin_context.h"

namespace velnor::bridge {

struct PluginMethod {
  std::string name;
  std::string returnType = "promise";
  std::function<void(Call)> invoke;
};

// Thread safety: methods are entered one at a time, in the order of the calls, where the bridge
// handles frames (its call thread, or the transport's reader while the call thread is idle);
// notifyListeners from any thread.
class Plugin : public std::enable_shared_from_this<Plugin> {
 public:
  explicit Plugin(PluginContext context) : context_(std::move(context)) {}
  virtual ~Plugin() = default;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  virtual std::string identifier() const = 0;
  virtual std::string jsName() const = 0;
  // The method table, in order. Fixed after construction.
  const std::vector<PluginMethod>& pluginMethods() const { return methods_; }
  // Runs once after all plugins of the scene exist, before any call.
  virtual void load() {}
  // The scene is going away: stop work and let go of held calls.
  virtual void unload() {}

  // Sends an event to the page's listeners. Blocks while the page is slow.
  void notifyListeners(std::string_view event, Object payload);

  const PluginContext& context() const { return context_; }

 protected:
  void addMethod(std::string name, std::function<void(Call)> invoke);

 private:
  PluginContext context_;
  std::vector<PluginMethod> methods_;
};

}  // namespace velnor::bridge
