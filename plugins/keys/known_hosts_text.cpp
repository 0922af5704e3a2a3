#include "plugins/keys/known_hosts_text.h"

namespace velnor::plugins {

namespace {

// Byte length of the line break starting at `text[pos]`, or 0.
std::size_t lineBreakLengthAt(std::string_view text, std::size_t pos) {
  const char c = text[pos];
  if (c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
  const std::string_view rest = text.substr(pos);
  if (rest.starts_with("\xc2\x85")) return 2;
  if (rest.starts_with("\xe2\x80\xa8") || rest.starts_with("\xe2\x80\xa9")) return 3;
  return 0;
}

// A host OpenSSH reads as one literal host: none of its pattern, list, negation, marker,
// hashed-name or comment characters, no whitespace, no control byte.
bool literalHost(std::string_view host) {
  if (host.empty()) return false;
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
    if (std::string_view("*?,!@|#[]").find(c) != std::string_view::npos) return false;
  }
  // Line breaks beyond ASCII (U+0085, U+2028, U+2029) would split the line when it is read back.
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (lineBreakLengthAt(host, i) != 0) return false;
  }
  return true;
}

// "host", or "[host]:port" with a port in 1..65535 written without sign or leading zero.
bool plainName(std::string_view name) {
  if (!name.starts_with('[')) return literalHost(name);
  const auto close = name.find("]:");
  if (close == std::string_view::npos) return false;
  const std::string_view port = name.substr(close + 2);
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535 && literalHost(name.substr(1, close - 1));
}

}  // namespace

std::string knownHostsName(std::string_view host, std::int64_t port) {
  if (port == 22) return std::string(host);
  return std::string("[").append(host).append("]:").append(std::to_string(port));
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t len = lineBreakLengthAt(text, i)) {
      if (i > start) lines.push_back(text.substr(start, i - start));
      i += len;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string joinLines(const std::vector<std::string_view>& lines) {
  std::size_t size = 0;
  for (auto line : lines) size += line.size() + 1;
  std::string out;
  out.reserve(size);
  for (auto line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

std::optional<KnownHostsEntry> splitEntry(std::string_view line) {
  const std::size_t begin = line.find_first_not_of(' ');
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t space = line.find(' ', begin);
  if (space == std::string_view::npos) return KnownHostsEntry{line.substr(begin), std::nullopt};
  KnownHostsEntry entry{line.substr(begin, space - begin), line.substr(space + 1)};
  if (entry.key->empty()) entry.key.reset();
  return entry;
}

bool formsOneEntry(std::string_view name, std::string_view key) {
  if (!plainName(name) || key.empty()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (lineBreakLengthAt(key, i) != 0) return false;
  }
  return true;
}

}  // namespace velnor::plugins
