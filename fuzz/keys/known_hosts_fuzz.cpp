// Known-hosts file contents from outside: the line reader, the entry split and the writer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/keys/known_hosts_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velnor::plugins;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lines = splitLines(text);
  for (auto line : lines) {
    if (line.empty()) __builtin_trap();
    if (const auto entry = splitEntry(line); entry && (entry->name.empty() || (entry->key && entry->key->empty()))) {
      __builtin_trap();
    }
  }
  // What is written reads back as the same lines.
  if (splitLines(joinLines(lines)) != lines) __builtin_trap();

  // Any name and key the store accepts form exactly one line that splits back into them.
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  const std::string_view name = text.substr(0, cut);
  const std::string_view key = text.substr(cut);
  if (formsOneEntry(name, key)) {
    const std::string line = std::string(name) + " " + std::string(key);
    const auto back = splitLines(line);
    if (back.size() != 1 || back[0] != line) __builtin_trap();
    const auto entry = splitEntry(line);
    if (!entry || entry->name != name || entry->key != key) __builtin_trap();
  }
  return 0;
}
