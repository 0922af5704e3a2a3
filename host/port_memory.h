#pragma once
// The port a data folder's page was served on last. The page keeps its origin across restarts
// so, and with it what the browser stores for that origin (the saved connections).

#include <cstdint>
#include <optional>

#include "platform/container.h"

namespace velnor::host {

// The port of the last start (Application Support/port); none when there is none or the file
// does not hold a port. Any thread.
std::optional<std::uint16_t> rememberedPort(const platform::Container& container);

// Keeps `port` for the next start; a failure to write only loses that.
void rememberPort(const platform::Container& container, std::uint16_t port);

}  // namespace velnor::host
