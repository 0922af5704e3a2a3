#include "plugins/ssh/remote_files.h"

#include "platform/ssh/sftp/errors.h"
#include "platform/ssh/sftp/sftp_client.h"
#include "platform/uuid.h"
#include "plugins/ssh/exec_output.h"
#include "plugins/ssh/sftp_ops.h"

namespace velnor::plugins {

RemoteFiles::RemoteFiles(SessionLink session, std::weak_ptr<SshEventSink> plugin, std::chrono::milliseconds sftpTimeout)
    : session_(std::move(session)), plugin_(std::move(plugin)), sftpTimeout_(sftpTimeout) {}

platform::Result<std::shared_ptr<ssh::sftp::SftpClient>> RemoteFiles::sftp() {
  auto ready = session_.readyClient();
  if (!ready) return ready.error();
  {
    std::lock_guard lock(mutex_);
    if (sftpClient_ && sftpClient_->isActive()) return sftpClient_;
  }
  // Opened without the lock: two callers may both open one; the last stored stays.
  auto transport = (*ready)->openSftpChannel();
  if (!transport) return transport.error();
  auto client = ssh::sftp::SftpClient::start(std::move(*transport), {.timeout = sftpTimeout_});
  if (!client) return client.error();
  std::lock_guard lock(mutex_);
  sftpClient_ = *client;
  return std::move(*client);
}

void RemoteFiles::dropSftpClient() {
  std::shared_ptr<ssh::sftp::SftpClient> dropped;  // released after the lock
  std::lock_guard lock(mutex_);
  dropped.swap(sftpClient_);
}

void RemoteFiles::close(const std::optional<platform::Error>& cause) {
  std::shared_ptr<ssh::sftp::SftpClient> client;
  {
    std::lock_guard lock(mutex_);
    client.swap(sftpClient_);
  }
  if (!client) return;
  if (cause) {
    client->close(*cause);
  } else {
    client->close();
  }
}

std::shared_ptr<ssh::sftp::SftpClient> RemoteFiles::replaceStalled(const ssh::sftp::SftpClient* stalled) {
  auto ready = session_.readyClient();
  // A connection whose requests go unanswered is most likely dead: treated as such unless it
  // answers at once.
  if (!ready || !(*ready)->checkAlive(kAliveDeadline)) return nullptr;
  std::shared_ptr<ssh::sftp::SftpClient> dropped;
  {
    std::lock_guard lock(mutex_);
    if (sftpClient_ && sftpClient_.get() == stalled) dropped.swap(sftpClient_);
  }
  // Its other waiting requests end now rather than at their own time-outs.
  if (dropped) dropped->close();
  auto fresh = sftp();
  return fresh ? *fresh : nullptr;
}

namespace {

// `work` on the SFTP client of `files`; sftp()'s error when there is none. After a time-out
// the next call must not wait on the same stalled client again.
template <class Work>
auto withClient(RemoteFiles& files, Work work) -> decltype(work(std::declval<ssh::sftp::SftpClient&>())) {
  auto client = files.sftp();
  if (!client) return client.error();
  auto result = work(**client);
  if (!result && ssh::sftp::timedOut(result.error())) (void)files.replaceStalled(client->get());
  return result;
}

}  // namespace

platform::Result<bridge::Object> RemoteFiles::list(std::string_view path) {
  return withClient(*this, [&](auto& client) { return listDirectory(client, path); });
}

platform::Result<bridge::Object> RemoteFiles::readFile(std::string_view path, std::int64_t maxBytes) {
  return withClient(*this, [&](auto& client) { return readFileForEditor(client, path, maxBytes); });
}

platform::Result<void> RemoteFiles::writeFile(std::string_view path, std::span<const std::uint8_t> content) {
  auto client = sftp();
  if (!client) return client.error();
  bool checked = false;
  // The file written beside goes through a client that still answers: after a time-out one
  // that replaced the stalled client, after the end of the channel a new one on the same
  // connection.
  const auto elsewhere = [&](const ssh::sftp::SftpClient& used,
                             bool stalled) -> std::shared_ptr<ssh::sftp::SftpClient> {
    if (stalled) {
      checked = true;
      return replaceStalled(&used);
    }
    auto fresh = sftp();
    return fresh ? *fresh : nullptr;
  };
  auto written = writeWholeFile(**client, path, content, elsewhere);
  if (!written && ssh::sftp::timedOut(written.error()) && !checked) (void)replaceStalled(client->get());
  return written;
}

platform::Result<void> RemoteFiles::mkdir(std::string_view path) {
  return withClient(*this, [&](auto& client) { return client.mkdir(path); });
}

platform::Result<void> RemoteFiles::rename(std::string_view from, std::string_view to) {
  return withClient(*this, [&](auto& client) { return client.rename(from, to); });
}

platform::Result<void> RemoteFiles::remove(std::string_view path, bool isDir) {
  return withClient(*this, [&](auto& client) { return isDir ? client.rmdir(path) : client.remove(path); });
}

bool RemoteFiles::exists(std::string_view path) {
  auto client = sftp();
  return client && pathExists(**client, path);
}

platform::Result<bridge::Object> RemoteFiles::exec(std::string_view command) {
  auto client = session_.readyClient();
  if (!client) return client.error();
  return runCommand(**client, command);
}

bool RemoteFiles::mayRetry() { return !session_.retired() && session_.readyClient().ok(); }

void RemoteFiles::emitAlways(std::string_view name, bridge::Object payload) {
  if (auto sink = plugin_.lock()) sink->emitAlways(name, std::move(payload));
}

std::string RemoteFiles::startUpload(const std::string& localPath, const std::string& remoteDir) {
  return startTransfer(uploadJob(platform::newUuidString(), localPath, remoteDir));
}

std::string RemoteFiles::startDownload(const std::string& remotePath, const std::string& localDir) {
  return startTransfer(downloadJob(platform::newUuidString(), remotePath, localDir));
}

bool RemoteFiles::endTransfers(std::chrono::steady_clock::time_point deadline) {
  transfers_.cancelAll();
  return transfers_.waitUntilEmpty(deadline);
}

std::string RemoteFiles::startTransfer(TransferJob job) {
  std::string id = job.id;
  transfers_.add(id);
  // Started while its session ends (endTransfers may have run already): it ends as cancelled.
  if (session_.retired()) transfers_.cancel(id);
  const bool upload = job.direction == TransferJob::Direction::upload;
  const std::string source = job.source;
  auto sink = plugin_.lock();
  if (sink && upload) sink->uploadStarted(source);
  // The task holds these remote files for the transfer's whole run.
  auto task = taskSetOf(sink).start([self = shared_from_this(), job = std::move(job), upload] {
    const auto end = runTransfer(*self, job);
    if (auto plugin = self->plugin_.lock(); plugin && upload)
      plugin->uploadEnded(job.source, end != TransferEnd::failed);
  });
  if (!task) {
    // Its one sftpDone all the same.
    bridge::Object payload;
    payload["transferId"] = id;
    payload["ok"] = false;
    payload["error"] = task.error().message;
    emitAlways("sftpDone", std::move(payload));
    transfers_.remove(id);
    if (sink && upload) sink->uploadEnded(source, false);
  }
  return id;
}

}  // namespace velnor::plugins
