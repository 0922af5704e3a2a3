#include "host/upload_name.h"

#include "platform/text.h"

namespace velnor::host {

namespace {
constexpr std::size_t kMaxNameBytes = 255;  // NAME_MAX of the file systems we run on
}

std::string uploadFileName(std::string_view browserName) {
  // The name goes to the page in a text frame: UTF-8 first (U+FFFD for what is not), so that
  // no overlong form can pass as a dot or a slash.
  const std::string text = platform::utf8Sanitize(browserName);
  std::string clean;
  clean.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    // C1 controls (U+0080 to U+009F), such as U+0085, a line break to some readers.
    if (u == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      ++i;
      continue;
    }
    clean.push_back(c);
  }

  // Only '/' separates: a '\\' is an ordinary character of names here.
  std::string_view last;
  std::string_view rest = clean;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (!part.empty()) last = part;
  }

  std::string name(last);
  if (name.size() > kMaxNameBytes) {
    std::size_t cut = kMaxNameBytes;
    // Cut before a UTF-8 continuation byte's lead, not inside a character.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  if (name.empty() || name == "." || name == "..") return "file";
  return name;
}

}  // namespace velnor::host
