#pragma once
// Error values of the SFTP client: the server's status codes (SSH_FX_*) kept in Error::code,
// plus a few codes of the client's own above that range.

#include <cstdint>
#include <string>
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

// Error::code values, all of kErrorDomain. The SSH_FX codes as above; the client itself uses
// badMessage for a malformed server packet, noConnection once the client was closed,
// connectionLost when the channel ended, and these for the rest.
inline constexpr int kErrorTimedOut = 1001;
inline constexpr int kErrorInvalidArgument = 1002;
inline constexpr int kErrorTooLarge = 1003;
// Server status codes are kept up to this value (a larger one becomes failure).
inline constexpr int kLastStatusCode = 1000;
inline constexpr int kLastErrorCode = 1099;

// The domain of every error this client makes; hasCode/hasStatus match only it.
inline constexpr platform::ErrorDomain kErrorDomain{"sftp"};

inline platform::Error makeError(std::string message, int code) {
  return platform::Error{std::move(message), code, &kErrorDomain};
}
inline bool hasCode(const platform::Error& error, int code) { return platform::hasCode(error, kErrorDomain, code); }
// A request the server did not answer within the client's time.
inline bool timedOut(const platform::Error& error) { return hasCode(error, kErrorTimedOut); }
inline bool hasStatus(const platform::Error& error, StatusCode status) {
  return hasCode(error, static_cast<int>(status));
}

// The error for a STATUS reply: the server's message when it sent one, else a text for the code.
platform::Error statusError(std::uint32_t code, std::string_view serverMessage);
// A malformed or unexpected server packet.
platform::Error protocolError(std::string_view detail);
platform::Error timedOutError();
platform::Error closedError();
// The channel ended; `reason` is the transport's text (empty for an orderly end).
platform::Error channelClosedError(const std::optional<platform::Error>& reason);

}  // namespace velnor::ssh::sftp
