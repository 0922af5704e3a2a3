#include "platform/ssh/sftp/errors.h"

#include <string>

namespace velnor::ssh::sftp {

namespace {

std::string codeText(std::uint32_t code) {
  switch (static_cast<StatusCode>(code)) {
    case StatusCode::ok:
      return "Success";
    case StatusCode::eof:
      return "End of file";
    case StatusCode::noSuchFile:
      return "No such file";
    case StatusCode::permissionDenied:
      return "Permission denied";
    case StatusCode::failure:
      return "Failure";
    case StatusCode::badMessage:
      return "Bad message";
    case StatusCode::noConnection:
      return "No connection";
    case StatusCode::connectionLost:
      return "Connection lost";
    case StatusCode::opUnsupported:
      return "Operation unsupported";
  }
  return "SFTP error " + std::to_string(code);
}

}  // namespace

platform::Error statusError(std::uint32_t code, std::string_view serverMessage) {
  // Codes beyond int's range would collide with our own; servers only send small ones.
  int kept = code <= kLastStatusCode ? static_cast<int>(code) : static_cast<int>(StatusCode::failure);
  if (serverMessage.empty()) return makeError(codeText(code), kept);
  return makeError(std::string(serverMessage), kept);
}

platform::Error protocolError(std::string_view detail) {
  return makeError("SFTP protocol error: " + std::string(detail), static_cast<int>(StatusCode::badMessage));
}

platform::Error timedOutError() { return makeError("SFTP request timed out", kErrorTimedOut); }

platform::Error closedError() { return makeError("SFTP session closed", static_cast<int>(StatusCode::noConnection)); }

platform::Error channelClosedError(const std::optional<platform::Error>& reason) {
  const int code = static_cast<int>(StatusCode::connectionLost);
  if (!reason || reason->message.empty()) return makeError("SFTP channel closed", code);
  return makeError("SFTP channel closed: " + reason->message, code);
}

}  // namespace velnor::ssh::sftp
