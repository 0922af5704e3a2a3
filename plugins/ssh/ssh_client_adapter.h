#pragma once
// The real SSH layer behind the session's seam: each endpoint's ssh::Client as a SessionClient,
// and the connector that makes them, directly or through the previous client of the chain.

#include <chrono>
#include <memory>
#include <string_view>

#include "platform/ssh/client.h"
#include "plugins/ssh/session_client.h"

namespace velnor::plugins {

// Thread safety: any thread, as ssh::Client.
class SshClientAdapter final : public SessionClient {
 public:
  explicit SshClientAdapter(std::shared_ptr<ssh::Client> client) : client_(std::move(client)) {}

  bool isConnected() const override { return client_->isConnected(); }
  void close() override { client_->close(); }
  bool checkAlive(std::chrono::milliseconds deadline) override;
  std::optional<platform::Error> endReason() const override;
  platform::Result<std::shared_ptr<ssh::Channel>> openShell(const ssh::PtyRequest& pty) override {
    return client_->openShell(pty);
  }
  platform::Result<std::shared_ptr<ssh::Channel>> exec(std::string_view command) override {
    return client_->exec(command);
  }
  platform::Result<std::shared_ptr<ssh::SftpTransport>> openSftpChannel() override {
    return client_->openSftpChannel();
  }

  ssh::Client& client() const { return *client_; }

 private:
  std::shared_ptr<ssh::Client> client_;
};

// Thread safety: any thread; each connect() is independent.
class SshClientConnector final : public SessionConnector {
 public:
  // Errors: the SSH layer's unchanged; ErrorCode::closed when `interrupt` fired. A `via` that
  // is not an SshClientAdapter is refused (a bug of the caller).
  platform::Result<std::shared_ptr<SessionClient>> connect(ssh::ConnectOptions options, SessionClient* via,
                                                           ConnectInterrupt& interrupt) override;
};

}  // namespace velnor::plugins
