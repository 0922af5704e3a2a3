#pragma once
// The byte pipe an SFTP client runs over: a session channel with the "sftp" subsystem, or, in
// tests, the pipes of a local sftp-server process.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace velnor::ssh {

// Thread safety: post() and onOwnerThread() from any thread; everything else, and every
// callback, on the transport's owner thread (the connection's loop).
class SftpTransport {
 public:
  // Why the pipe ended: the error, or none for an orderly end.
  using ClosedHandler = std::function<void(std::optional<platform::Error> reason)>;

  virtual ~SftpTransport() = default;

  // Runs `work` on the owner thread, in order. Work posted after the transport closed is
  // dropped (never run).
  virtual void post(std::function<void()> work) = 0;
  // True on the owner thread, where work need not be posted (a transport that cannot tell
  // says false, and everything goes through post()).
  virtual bool onOwnerThread() const { return false; }
  // Queues bytes to send, in order. Never blocks: the owner loop writes as the window allows.
  virtual void send(std::string bytes) = 0;
  // `onBytes` gets each received chunk; `onClosed` runs once when the pipe ends. Set once,
  // before the first send.
  virtual void start(std::function<void(std::string_view bytes)> onBytes, ClosedHandler onClosed) = 0;
  // Closes the pipe; onClosed then runs once. Idempotent.
  virtual void close() = 0;
};

}  // namespace velnor::ssh
