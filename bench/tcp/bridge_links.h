#pragma once
// Frame links to a running host: its stdio scene, or a WebSocket scene.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace velnor::bench {

// Thread safety: send() from any thread; receive() from one thread.
class FrameLink {
 public:
  virtual ~FrameLink() = default;
  virtual void send(std::string frame) = 0;
  // The next frame from the host; nullopt once the link is gone.
  virtual std::optional<std::string> receive() = 0;
  // Asks the host to end; receive() then runs dry. Any thread.
  virtual void close() = 0;
  // The host process (for its memory figures).
  virtual pid_t hostPid() const = 0;
};

// Starts `velnor --stdio` and speaks one frame per line.
std::unique_ptr<FrameLink> startStdioHost(const std::string& velnor, const std::string& dataDir);
// Starts `velnor --port 0` and connects to its bridge WebSocket with the token and origin.
std::unique_ptr<FrameLink> startWebSocketHost(const std::string& velnor, const std::string& dataDir);

}  // namespace velnor::bench
