#pragma once
// A remote command's result for the web layer: its exit code and the first 262,144 bytes of
// each output stream, however much it prints.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/json.h"
#include "platform/result.h"
#include "platform/ssh/channel.h"
#include "plugins/ssh/session_client.h"

namespace velnor::plugins {

inline constexpr std::size_t kExecOutputLimit = 262'144;
inline constexpr const char* kExecRefusedText =
    "Der Server erlaubt keine Befehle (nur Dateizugriff). Packen und Entpacken sind hier nicht möglich.";

// Collects one stream up to the limit; the rest is read and thrown away.
// Thread safety: one thread.
class CappedBuffer {
 public:
  void append(std::string_view bytes);
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Reads `channel` to its end: {code, stdout, stderr}. `code` is 0 for a normal end, the exit
// status for a failed command, null for any other end. Never fails.
bridge::Object collectCommandOutput(ssh::Channel& channel);

// Runs `command` unchanged on `client` and collects its output. Error: kExecRefusedText when
// the command could not be started (the SSH layer's own error is dropped).
platform::Result<bridge::Object> runCommand(SessionClient& client, std::string_view command);

}  // namespace velnor::plugins
