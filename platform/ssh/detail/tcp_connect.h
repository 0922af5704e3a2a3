#pragma once
// Our own TCP connect: name resolution and a non-blocking connect bounded by a deadline and
// cancelled by an eventfd.

#include <chrono>
#include <string>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace velnor::ssh {

using platform::UniqueFd;

// Connects to host:port (each resolved address in turn) with TCP_NODELAY on. Ends early with
// ErrorCode::closed once `cancelFd` is readable. Errors in libssh's words: "Failed to resolve
// hostname X (Name or service not known)", "Connection refused", "Timeout connecting to X".
// Thread safety: any thread.
platform::Result<UniqueFd> tcpConnect(const std::string& host, int port, std::chrono::steady_clock::time_point deadline,
                                      int cancelFd);

}  // namespace velnor::ssh
