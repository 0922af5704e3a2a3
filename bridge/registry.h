#pragma once
// Plugin classes by class name.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/plugin.h"

namespace velnor::bridge {

// Thread safety: fill it before any scene starts; read-only afterwards.
class Registry {
 public:
  using Factory = std::function<std::shared_ptr<Plugin>(PluginContext)>;
  void add(std::string className, Factory factory);
  // nullptr when no class of that name is registered.
  std::shared_ptr<Plugin> create(const std::string& className, PluginContext context) const;
  bool has(const std::string& className) const;
  std::vector<std::string> classNames() const;

 private:
  std::vector<std::pair<std::string, Factory>> entries_;
};

// The plugin classes a bridge creates, in this order.
inline const std::vector<std::string>& bridgePluginClasses() {
  static const std::vector<std::string> names{"SshPlugin", "TcpPlugin", "SecureStorePlugin", "FilePickerPlugin",
                                              "AppInfoPlugin"};
  return names;
}

}  // namespace velnor::bridge
