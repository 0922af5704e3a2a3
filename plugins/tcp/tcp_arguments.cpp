/*
 * Turns the raw arguments of a connect call into checked values. A missing session id, an empty
 * host or a port out of range ends in an error, while an out-of-range time-out is silently moved
 * to the nearest limit. The functions keep no state between calls.
 */
#include "plugins/tcp/tcp_arguments.h"

#include <algorithm>
#include <array>

namespace velnor::plugins::tcp {

namespace {
// Tab, then the space separators (category Zs) as UTF-8.
constexpr std::array<std::string_view, 18> kWhitespaces{"\t",           " ",
                                                        "\xC2\xA0",     "\xE1\x9A\x80",
                                                        "\xE2\x80\x80", "\xE2\x80\x81",
                                                        "\xE2\x80\x82", "\xE2\x80\x83",
                                                        "\xE2\x80\x84", "\xE2\x80\x85",
                                                        "\xE2\x80\x86", "\xE2\x80\x87",
                                                        "\xE2\x80\x88", "\xE2\x80\x89",
                                                        "\xE2\x80\x8A", "\xE2\x80\xAF",
                                                        "\xE2\x81\x9F", "\xE3\x80\x80"};

// The result is a length in bytes, not characters: 2 for a leading "\xC2\xA0", 3 for
// "\xE3\x80\x80". 0 means no match and is what ends the loops in trimWhitespaces.
std::size_t whitespaceAtStart(std::string_view s) {
  for (auto w : kWhitespaces) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t whitespaceAtEnd(std::string_view s) {
  for (auto w : kWhitespaces) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}
}  // namespace

// Only the view shrinks, one whole separator per step; the text is copied once, at the end. Text
// made of separators alone comes back empty.
std::string trimWhitespaces(std::string_view text) {
  while (std::size_t n = whitespaceAtStart(text)) text.remove_prefix(n);
  while (std::size_t n = whitespaceAtEnd(text)) text.remove_suffix(n);
  return std::string(text);
}

std::chrono::milliseconds connectTimeout(std::optional<std::int64_t> requested) {
  if (!requested) return kDefaultConnectTimeout;
  // 500 becomes 1000 and 300000 becomes 120000; zero and negative values also become 1000.
  return std::chrono::milliseconds(
      std::clamp<std::int64_t>(*requested, kMinConnectTimeout.count(), kMaxConnectTimeout.count()));
}

platform::Result<ConnectArguments> readConnectArguments(const bridge::PluginCall& call) {
  ConnectArguments args;
  args.sessionId = call.getString("sessionId", "");
  if (args.sessionId.empty()) return platform::Error{"sessionId missing"};
  args.host = trimWhitespaces(call.getString("host", ""));
  // A missing port becomes 0, which the range check refuses. The check runs on 64 bits, before the
  // cast: narrowed first, 65537 would pass as port 1.
  const std::int64_t port = call.getInt("port").value_or(0);
  if (args.host.empty() || port < 1 || port > 65535) return platform::Error{"invalid target"};
  args.port = static_cast<std::uint16_t>(port);
  args.connectTimeout = connectTimeout(call.getInt("connectTimeoutMs"));
  args.epoch = call.getInt("epoch").value_or(0);
  return args;
}

}  // namespace velnor::plugins::tcp
