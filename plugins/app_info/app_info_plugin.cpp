/*
 * Answers `get` with a fixed set of fields, of which only the version, set at build time, and the
 * major system number vary.
 */
#include "plugins/app_info/app_info_plugin.h"

#include <charconv>

#include "platform/system_info.h"

namespace velnor::plugins {

AppInfoPlugin::AppInfoPlugin(bridge::PluginContext context) : Plugin(std::move(context)) {
  addMethod("get", [](const bridge::Call& call) {
#ifdef VELNOR_APP_VERSION
    // The macro has to expand to something a string can be built from, such as a quoted literal.
    const std::optional<std::string> version = VELNOR_APP_VERSION;
#else
    const std::optional<std::string> version;
#endif
    call->resolve(info(version, platform::systemVersion()));
  });
}

std::int64_t AppInfoPlugin::majorVersion(const std::string& systemVersion) {
  // The first non-empty piece between dots; none at all counts as "0".
  std::string_view piece;
  std::string_view rest = systemVersion;
  while (!rest.empty()) {
    const auto dot = rest.find('.');
    piece = rest.substr(0, dot);
    if (!piece.empty()) break;
    // Leading dots are skipped this way: ".5.1" gives 5, while "17.4" stops at once with 17.
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  if (piece.empty()) return 0;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The whole piece must be digits, with an optional minus, and fit 64 bits: "17b" stops before
  // the "b" and gives 0.
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

bridge::Object AppInfoPlugin::info(const std::optional<std::string>& buildVersion, const std::string& systemVersion) {
  return bridge::Object{
      {"version", buildVersion.value_or("?")}, {"platform", "ios"}, {"packaged", true},
      {"sdk", majorVersion(systemVersion)},    {"installer", ""},
  };
}

}  // namespace velnor::plugins
