#pragma once
// The text format of the known-hosts file: names, lines and entries. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::plugins {

// The plain host for port 22, else "[host]:port".
std::string knownHostsName(std::string_view host, std::int64_t port);

// Splits at LF, CR, CR LF, VT, FF, U+0085, U+2028 and U+2029; empty pieces are dropped and
// nothing is trimmed. Works on bytes, so a line that is not valid UTF-8 is kept as it is.
std::vector<std::string_view> splitLines(std::string_view text);

// The lines joined by LF, each line (the last included) ended by one LF; empty for no lines.
std::string joinLines(const std::vector<std::string_view>& lines);

// One split line; views into that line. Thread safety: a plain value type.
struct KnownHostsEntry {
  std::string_view name;
  std::optional<std::string_view> key;  // absent: nothing after the name's space
};

// Cuts a line once at the first space that ends a non-empty piece (leading spaces skipped).
// nullopt when the line has no name at all (only spaces).
std::optional<KnownHostsEntry> splitEntry(std::string_view line);

// True when `name` + " " + `key` reads back as exactly that name and key, also for OpenSSH: the
// name is a plain host or "[host]:port" (port 1 to 65535, no leading zero) whose host has no
// pattern, list or marker character (`*` `?` `,` `!` `@` `|` `#` `[` `]`), no whitespace and no
// control byte; the key is non-empty and has no line break.
bool formsOneEntry(std::string_view name, std::string_view key);

}  // namespace velnor::plugins
