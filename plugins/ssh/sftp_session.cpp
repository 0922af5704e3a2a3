// SshSession: the session's SFTP client and the file-view operations on it.
#include "plugins/ssh/sftp_ops.h"
#include "plugins/ssh/ssh_session.h"

namespace velnor::plugins {

// Reuses the cached client while it is active; otherwise opens a channel on the ready connection
// and starts a client on it. A failed step returns its error and leaves sftpClient_ as it was.
platform::Result<std::shared_ptr<ssh::sftp::SftpClient>> SshSession::sftp() {
  auto ready = readyClient();
  if (!ready) return ready.error();
  {
    std::lock_guard lock(mutex_);
    if (sftpClient_ && sftpClient_->isActive()) return sftpClient_;
  }
  // Opened without the lock: two callers may both open one; the last stored stays.
  auto transport = (*ready)->openSftpChannel();
  if (!transport) return transport.error();
  auto client = ssh::sftp::SftpClient::start(std::move(*transport));
  if (!client) return client.error();
  std::lock_guard lock(mutex_);
  sftpClient_ = *client;
  return std::move(*client);
}

// Forgets the cached client, so the next sftp() opens a new channel. An operation that already
// holds the old client keeps it alive until it ends.
void SshSession::dropSftpClient() {
  std::shared_ptr<ssh::sftp::SftpClient> dropped;  // released after the lock
  std::lock_guard lock(mutex_);
  dropped.swap(sftpClient_);
}

platform::Result<bridge::Object> SshSession::sftpList(std::string_view path) {
  auto client = sftp();
  if (!client) return client.error();
  return listDirectory(**client, path);
}

platform::Result<bridge::Object> SshSession::sftpReadFile(std::string_view path, std::int64_t maxBytes) {
  auto client = sftp();
  if (!client) return client.error();
  return readFileForEditor(**client, path, maxBytes);
}

// Having no client also gives false, so false does not prove that the path is free.
bool SshSession::sftpExists(std::string_view path) {
  auto client = sftp();
  return client && pathExists(**client, path);
}

double SshSession::mtimeMs(const ssh::sftp::Attributes& attributes) { return plugins::mtimeMs(attributes); }

// The plugin is held only for the length of the call; once it is gone the event is dropped.
void SshSession::emitAlways(std::string_view name, bridge::Object payload) const {
  if (auto sink = plugin_.lock()) sink->emitAlways(name, std::move(payload));
}

}  // namespace velnor::plugins
