/*
 * Finds the version text of the running system and keeps it in a function-local static, which C++
 * initialises once even when several threads call at the same time. A file that cannot be read or
 * has an empty VERSION_ID moves the search on to the next source.
 */
#include "platform/system_info.h"

#include <sys/utsname.h>

#include <sstream>

#include "platform/files.h"

namespace velnor::platform {

std::string osReleaseVersionId(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "VERSION_ID=";
    if (line.rfind(kKey, 0) != 0) continue;
    std::string value = line.substr(kKey.size());
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    // Trailing blanks had to go first, as they would hide the closing quote. "12" becomes 12,
    // while a lone quote stays, since a pair needs two characters.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return "";
}

namespace {

std::string readSystemVersion() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto text = readFile(path); text) {
      if (auto id = osReleaseVersionId(*text); !id.empty()) return id;
    }
  }
  utsname info{};
  if (::uname(&info) == 0) return info.release;
  return "";
}

}  // namespace

std::string systemVersion() {
  // Read once: the running system's version does not change under a process, and a page asks
  // for it often (AppInfo.get).
  static const std::string version = readSystemVersion();
  return version;
}

}  // namespace velnor::platform
