/*
 * Stores the port as a line of decimal text in the data folder's container and reads it back
 * strictly, treating whatever is not a usable port as nothing remembered.
 */
#include "host/port_memory.h"

#include <charconv>
#include <string>

#include "platform/files.h"

namespace velnor::host {

namespace {
std::filesystem::path portFile(const platform::Container& container) { return container.applicationSupport() / "port"; }
}  // namespace

std::optional<std::uint16_t> rememberedPort(const platform::Container& container) {
  auto text = platform::readFile(portFile(container));
  if (!text) return std::nullopt;
  std::string_view digits = text.value();
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r')) digits.remove_suffix(1);
  std::uint16_t port = 0;
  const auto* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, port);
  // The whole text must be one number from 1 to 65535: "8080" passes, "80a" stops before the end,
  // "70000" overflows, and empty text fails.
  if (ec != std::errc() || ptr != end || port == 0) return std::nullopt;
  return port;
}

void rememberPort(const platform::Container& container, std::uint16_t port) {
  (void)platform::writeFileAtomically(portFile(container), std::to_string(port) + "\n", 0600);
}

}  // namespace velnor::host
