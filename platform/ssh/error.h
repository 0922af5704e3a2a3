#pragma once
// The SSH layer's typed errors: an ErrorCode in platform::Error::code, with libssh's own text
// (or ours where libssh has none) in Error::message.

#include <string>

#include "platform/result.h"

namespace velnor::ssh {

// Codes 3000-3099 of kErrorDomain belong to this layer (made by makeError, told by hasCode).
// Errors without one of these codes (code 0, no domain) are "every other error": DNS
// failure, refused, time-out, connection lost, with libssh's text.
enum class ErrorCode : int {
  passwordNotOffered = 3001,     // the server does not offer password authentication
  publicKeyNotOffered = 3002,    // the server does not offer public-key authentication
  hostBasedNotOffered = 3003,    // reserved: this layer never tries host-based authentication
  authenticationFailed = 3004,   // every authentication attempt was refused
  channelCreationFailed = 3005,  // the server refused to open a channel (administratively prohibited,
                                 // also a refused forwarding)
  requestRefused = 3006,         // the server refused a pty, shell, exec or subsystem request
  commandFailed = 3007,          // the command exited with a status other than 0 (Channel::exitStatus)
  closed = 3008,                 // close() was called on the client
  timedOut = 3009,               // the connection time-out passed
  channelOpenFailed = 3010,      // the server could not open a channel: a forwarding's connect to its
                                 // target failed, the type is unknown to it, or it lacks resources
  partialAuthentication = 3011,  // the method was accepted, but the server wants another one as well
};

// The domain of ErrorCode; errors of other domains never match hasCode below.
inline constexpr platform::ErrorDomain kErrorDomain{"ssh"};
inline constexpr int kFirstErrorCode = 3000;
inline constexpr int kLastErrorCode = 3099;

inline platform::Error makeError(ErrorCode code, std::string message) {
  return platform::Error{std::move(message), static_cast<int>(code), &kErrorDomain};
}

inline bool hasCode(const platform::Error& error, ErrorCode code) {
  return platform::hasCode(error, kErrorDomain, static_cast<int>(code));
}

}  // namespace velnor::ssh
