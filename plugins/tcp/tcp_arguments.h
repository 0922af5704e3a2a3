#pragma once
// Reading and checking the arguments of the TCP plugin's connect call.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/plugin_call.h"
#include "platform/result.h"

namespace velnor::plugins::tcp {

inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{20000};
inline constexpr std::chrono::milliseconds kMinConnectTimeout{1000};
inline constexpr std::chrono::milliseconds kMaxConnectTimeout{120000};

struct ConnectArguments {
  std::string sessionId;
  std::string host;  // trimmed
  std::uint16_t port = 0;
  std::chrono::milliseconds connectTimeout = kDefaultConnectTimeout;
  std::int64_t epoch = 0;
};

// Removes horizontal white space (tab and the Unicode space separators, UTF-8 encoded) at
// both ends; line breaks stay.
std::string trimWhitespaces(std::string_view text);

// The default when absent, otherwise clamped to the allowed range.
std::chrono::milliseconds connectTimeout(std::optional<std::int64_t> requested);

// Fails with "sessionId missing" or "invalid target", checked in that order.
platform::Result<ConnectArguments> readConnectArguments(const bridge::PluginCall& call);

}  // namespace velnor::plugins::tcp
