#include "host/browser.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/files.h"

extern char** environ;

namespace velnor::host {

namespace {
bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}
}  // namespace

bool hasDisplay() { return set("DISPLAY") || set("WAYLAND_DISPLAY"); }

bool openInBrowser(const std::filesystem::path& tmp, const std::string& pageUrl) {
  // The address is ours: digits, hex and "http://127.0.0.1:/#=", nothing to escape in HTML.
  const std::filesystem::path page = tmp / "open.html";
  const std::string html =
      "<!doctype html>\n<meta charset=\"utf-8\">\n<meta http-equiv=\"refresh\" content=\"0;url=" + pageUrl +
      "\">\n<title>velnor</title>\n<a href=\"" + pageUrl + "\">velnor</a>\n";
  if (!platform::writeFileAtomically(page, html, 0600)) return false;

  // Through a shell that puts xdg-open in the background: it ends at once and is reaped here,
  // and the browser that xdg-open may wait for belongs to no one in this process.
  const std::string file = page.string();
  std::vector<char*> argv{const_cast<char*>("sh"),
                          const_cast<char*>("-c"),
                          const_cast<char*>("xdg-open \"$1\" </dev/null >/dev/null 2>&1 &"),
                          const_cast<char*>("velnor-open"),
                          const_cast<char*>(file.c_str()),
                          nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "sh", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace velnor::host
