/*
 * Runs a remote command over a channel and turns its two output streams and its ending into one
 * result object. runCommand() opens the channel, collectCommandOutput() drains it into two capped
 * buffers, and the channel is closed afterwards.
 */
#include "plugins/ssh/exec_output.h"

#include <algorithm>

#include "platform/ssh/error.h"
#include "platform/text.h"

namespace velnor::plugins {

void CappedBuffer::append(std::string_view bytes) {
  // Also keeps the subtraction below from wrapping. With 262,140 bytes held, a 10-byte chunk adds
  // 4.
  if (bytes_.size() >= kExecOutputLimit) return;
  bytes_.append(bytes.substr(0, kExecOutputLimit - bytes_.size()));
}

bridge::Object collectCommandOutput(ssh::Channel& channel) {
  CappedBuffer out;
  CappedBuffer err;
  const auto end = channel.drain(
      [&](ssh::Chunk&& chunk) { (chunk.tag == ssh::StreamTag::standardOutput ? out : err).append(chunk.bytes); });
  bridge::Object result;
  if (end) {
    result["code"] = 0;
  } else if (ssh::hasCode(end.error(), ssh::ErrorCode::commandFailed) && channel.exitStatus()) {
    // A failed command without an exit status falls through to null.
    result["code"] = *channel.exitStatus();
  } else {
    result["code"] = nullptr;
  }
  // A character cut by the limit becomes U+FFFD like any invalid sequence.
  result["stdout"] = platform::utf8Sanitize(out.bytes());
  result["stderr"] = platform::utf8Sanitize(err.bytes());
  return result;
}

platform::Result<bridge::Object> runCommand(SessionClient& client, std::string_view command) {
  auto channel = client.exec(command);
  if (!channel) return platform::Error{kExecRefusedText};
  auto result = collectCommandOutput(**channel);
  (*channel)->close();
  return result;
}

}  // namespace velnor::plugins
