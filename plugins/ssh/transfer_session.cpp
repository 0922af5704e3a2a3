// SshSession: starting and cancelling file transfers; each runs in a task of its own.
#include "platform/uuid.h"
#include "plugins/ssh/ssh_session.h"
#include "plugins/ssh/transfer_engine.h"

namespace velnor::plugins {

namespace {

// The session as a transfer sees it. Holds the session for the transfer's whole run.
class SessionTransferAccess final : public TransferSession {
 public:
  explicit SessionTransferAccess(std::shared_ptr<SshSession> session) : session_(std::move(session)) {}

  platform::Result<std::shared_ptr<ssh::sftp::SftpClient>> sftp() override { return session_->sftp(); }
  bool mayRetry() override {
    return !session_->closedByUser() && !session_->cancelled() && session_->readyClient().ok();
  }
  void dropSftpClient() override { session_->dropSftpClient(); }
  void emitAlways(std::string_view name, bridge::Object payload) override {
    session_->emitAlways(name, std::move(payload));
  }
  TransferTable& transfers() override { return session_->transferTable(); }

 private:
  std::shared_ptr<SshSession> session_;
};

// Registers the job and runs it in a task of its own; its id at once.
std::string startTransfer(const std::shared_ptr<SshSession>& session, TransferJob job) {
  std::string id = job.id;
  session->transferTable().add(id);
  auto task = session->startOwnedTask([session, job = std::move(job)] {
    SessionTransferAccess access(session);
    runTransfer(access, job);
  });
  if (!task) {
    // Its one sftpDone all the same.
    bridge::Object payload;
    payload["transferId"] = id;
    payload["ok"] = false;
    payload["error"] = task.error().message;
    session->emitAlways("sftpDone", std::move(payload));
    session->transferTable().remove(id);
  }
  return id;
}

}  // namespace

platform::Result<std::shared_ptr<TaskHandle>> SshSession::startOwnedTask(std::function<void()> work) const {
  if (auto plugin = plugin_.lock()) return plugin->startTask(std::move(work));
  return plugins::startTask(std::move(work));
}

std::string SshSession::startUpload(const std::string& localPath, const std::string& remoteDir) {
  return startTransfer(shared_from_this(), uploadJob(platform::newUuidString(), localPath, remoteDir));
}

std::string SshSession::startDownload(const std::string& remotePath, const std::string& localDir) {
  return startTransfer(shared_from_this(), downloadJob(platform::newUuidString(), remotePath, localDir));
}

void SshSession::cancelTransfer(const std::string& id) { transfers_.cancel(id); }

std::string SshSession::baseName(std::string_view path) { return plugins::baseName(path); }

}  // namespace velnor::plugins
