#pragma once
// What a session needs of the SSH layer: a connector that connects one endpoint of the chain,
// and each connected client of the chain, wide enough for the shell, exec and SFTP. The real
// ones wrap ssh::Client; tests replace the connector (the network edge), never the session.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/result.h"
#include "platform/ssh/channel.h"
#include "platform/ssh/client.h"
#include "platform/ssh/sftp_transport.h"

namespace velnor::plugins {

// How long a liveness check waits for the server's answer.
inline constexpr std::chrono::milliseconds kAliveDeadline{2500};

// Thread safety: any thread; close() is idempotent and interrupts blocked work of the client.
class SessionClient {
 public:
  virtual ~SessionClient() = default;
  virtual bool isConnected() const = 0;
  // Errors are ignored by the session.
  virtual void close() = 0;
  // Asks the server for an answer within `deadline` (a keep-alive request), because a dead
  // path shows only when the connection next reads or writes. False, and isConnected() false
  // from then on, when none comes. Blocks; never call it on the client's owner thread.
  virtual bool checkAlive(std::chrono::milliseconds deadline) = 0;
  // Why the connection ended or was found lost; none while it is connected.
  virtual std::optional<platform::Error> endReason() const = 0;

  // A shell on a pseudo-terminal. Errors as ssh::Client::openShell.
  virtual platform::Result<std::shared_ptr<ssh::Channel>> openShell(const ssh::PtyRequest& pty) = 0;
  // A command with empty standard input. Errors as ssh::Client::exec.
  virtual platform::Result<std::shared_ptr<ssh::Channel>> exec(std::string_view command) = 0;
  // The byte pipe of a new SFTP client. Errors as ssh::Client::openSftpChannel.
  virtual platform::Result<std::shared_ptr<ssh::SftpTransport>> openSftpChannel() = 0;
};

// Lets a retirement stop a connect that is still in progress (a server that never answers
// would otherwise hold the session for its whole time-out). Once fired it stays fired.
// Thread safety: any thread; `stop` runs without the interrupt's lock held.
class ConnectInterrupt {
 public:
  // Stores `stop` for fire(); runs it at once when fired already.
  void arm(std::function<void()> stop) {
    {
      std::lock_guard lock(mutex_);
      if (!fired_) {
        stop_ = std::move(stop);
        return;
      }
    }
    stop();
  }
  // Forgets the stored `stop` (the connect it belongs to has returned).
  void disarm() {
    std::function<void()> stop;
    std::lock_guard lock(mutex_);
    stop.swap(stop_);
  }
  // Runs the stored `stop`, if any, and every later arm()'s at once.
  void fire() {
    std::function<void()> stop;
    {
      std::lock_guard lock(mutex_);
      fired_ = true;
      stop.swap(stop_);
    }
    if (stop) stop();
  }

 private:
  std::mutex mutex_;  // guards fired_, stop_
  bool fired_ = false;
  std::function<void()> stop_;
};

// Thread safety: any thread.
class SessionConnector {
 public:
  virtual ~SessionConnector() = default;
  // Connects and authenticates one endpoint: directly when `via` is null, otherwise through a
  // forwarding channel of `via`. Blocks; `interrupt` fired meanwhile makes it return soon with
  // an error. Errors are the SSH layer's (ssh/error.h) or the host-key hook's, unchanged.
  virtual platform::Result<std::shared_ptr<SessionClient>> connect(ssh::ConnectOptions options, SessionClient* via,
                                                                   ConnectInterrupt& interrupt) = 0;
};

}  // namespace velnor::plugins
