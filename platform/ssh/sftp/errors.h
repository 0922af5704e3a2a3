#pragma once
// Error values of the SFTP client: the server's status codes (SSH_FX_*) kept in Error::code,
// plus a few codes of the client's own above that range.

#include <cstdint>
#include <string_view>

#include "platform/result.h"

namespace velnor::ssh::sftp {

enum class StatusCode : std::uint32_t {
  ok = 0,
  eof = 1,
  noSuchFile = 2,
  permissionDenied = 3,
  failure = 4,
  badMessage = 5,
  noConnection = 6,
  connectionLost = 7,
  opUnsupported = 8,
};

// Error::code values. The SSH_FX codes as above; the client itself uses badMessage for a
// malformed server packet, noConnection once the client was closed, connectionLost when the
// channel ended, and these for the rest.
inline constexpr int kErrorTimedOut = 1001;
inline constexpr int kErrorInvalidArgument = 1002;
inline constexpr int kErrorTooLarge = 1003;

// The error for a STATUS reply: the server's message when it sent one, else a text for the code.
platform::Error statusError(std::uint32_t code, std::string_view serverMessage);
// A malformed or unexpected server packet.
platform::Error protocolError(std::string_view detail);
platform::Error timedOutError();
platform::Error closedError();
// The channel ended; `reason` is the transport's text (empty for an orderly end).
platform::Error channelClosedError(std::string_view reason);

}  // namespace velnor::ssh::sftp
