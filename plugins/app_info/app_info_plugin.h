#pragma once

#include <optional>
#include <string>

#include "bridge/plugin.h"

namespace velnor::plugins {

// Which version of the application runs, and on which system. Thread safety: stateless.
class AppInfoPlugin : public bridge::Plugin {
 public:
  explicit AppInfoPlugin(bridge::PluginContext context);

  std::string identifier() const override { return "AppInfoPlugin"; }
  std::string jsName() const override { return "AppInfo"; }

  // The answer of `get` for a build version (nullopt when the build has none) and a system
  // version text.
  static bridge::Object info(const std::optional<std::string>& buildVersion, const std::string& systemVersion);
  // The major number of a version text: the part before the first '.', 0 when not a number.
  static std::int64_t majorVersion(const std::string& systemVersion);
};

}  // namespace velnor::plugins
