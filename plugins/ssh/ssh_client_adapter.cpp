/*
 * Makes connected ssh::Client objects, directly or through the client of another adapter, and
 * hands them out wrapped as SessionClient.
 */
#include "plugins/ssh/ssh_client_adapter.h"

#include "platform/ssh/error.h"

namespace velnor::plugins {

bool SshClientAdapter::checkAlive(std::chrono::milliseconds deadline) { return client_->checkAlive(deadline); }

// Empty while connected, so a reason is only given for a connection that is down.
std::optional<platform::Error> SshClientAdapter::endReason() const {
  if (client_->isConnected()) return std::nullopt;
  return client_->endReason();
}

platform::Result<std::shared_ptr<SessionClient>> SshClientConnector::connect(ssh::ConnectOptions options,
                                                                             SessionClient* via,
                                                                             ConnectInterrupt& interrupt) {
  auto* through = dynamic_cast<SshClientAdapter*>(via);
  // A null via means a direct connection. A via of another kind also casts to null, and without
  // this check the jump host would silently be bypassed.
  if (via != nullptr && through == nullptr) return platform::Error{"Jump host client of another kind", 0};
  auto client = std::make_shared<ssh::Client>(std::move(options));
  // close() from the retiring thread makes the blocked connect return at once.
  interrupt.arm([client] { client->close(); });
  auto result = through != nullptr ? client->connect(through->client()) : client->connect();
  interrupt.disarm();
  if (!result) {
    client->close();
    return result.error();
  }
  return std::shared_ptr<SessionClient>(std::make_shared<SshClientAdapter>(std::move(client)));
}

}  // namespace velnor::plugins
