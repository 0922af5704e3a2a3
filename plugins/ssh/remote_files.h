#pragma once
// The remote-file work of one session beside its shell: the SFTP client it keeps, the file-view
// operations, transfers and remote commands, all over the session's ready connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bridge/json.h"
#include "platform/result.h"
#include "plugins/ssh/session_client.h"
#include "plugins/ssh/ssh_event_sink.h"
#include "plugins/ssh/transfer_engine.h"
#include "plugins/ssh/transfer_table.h"

namespace velnor::ssh::sftp {
class SftpClient;
}

namespace velnor::plugins {

inline constexpr std::chrono::milliseconds kSftpTimeout{30'000};
// How long running transfers get to end (cancelled) before a session closes its connection.
inline constexpr std::chrono::seconds kTransferGrace{5};

// What the remote-file work asks of its session. Both are called from any thread, without
// the remote files' lock held.
struct SessionLink {
  // The target's client once the shell was reached and while it is connected; else
  // Failure kSessionGoneText.
  std::function<platform::Result<std::shared_ptr<SessionClient>>()> readyClient;
  // True once the user closed or cancelled the session.
  std::function<bool()> retired;
};

// Thread safety: any thread. Its own lock guards only the cached SFTP client, never held while
// a client is opened or closed, an event is sent or anything is awaited; never taken together
// with the session's lock.
class RemoteFiles final : public TransferSession, public std::enable_shared_from_this<RemoteFiles> {
 public:
  // `sftpTimeout`: how long each SFTP request waits for its reply.
  RemoteFiles(SessionLink session, std::weak_ptr<SshEventSink> plugin,
              std::chrono::milliseconds sftpTimeout = kSftpTimeout);
  RemoteFiles(const RemoteFiles&) = delete;
  RemoteFiles& operator=(const RemoteFiles&) = delete;

  // The cached SFTP client while it is active, else a new one, opened without the lock and
  // then cached. Errors: readyClient's, or the SSH layer's for opening the subsystem.
  platform::Result<std::shared_ptr<ssh::sftp::SftpClient>> sftp() override;
  // Forgets the cached SFTP client (a transfer's retry opens a fresh one).
  void dropSftpClient() override;
  // Takes the cached SFTP client out and closes it (the session is ending); with `cause`, the
  // connection's end, its waiting requests fail with that rather than a plain close.
  void close(const std::optional<platform::Error>& cause = std::nullopt);
  // The liveness check after an SFTP time-out (TransferSession); the file operations run it too.
  std::shared_ptr<ssh::sftp::SftpClient> replaceStalled(const ssh::sftp::SftpClient* stalled) override;

  // The file operations; errors those of sftp() and of the requests, unchanged.
  // {entries, cwd} of a folder.
  platform::Result<bridge::Object> list(std::string_view path);
  // {data, size, mtime} of a file of at most maxBytes bytes; else kFileTooLargeText.
  platform::Result<bridge::Object> readFile(std::string_view path, std::int64_t maxBytes);
  platform::Result<void> writeFile(std::string_view path, std::span<const std::uint8_t> content);
  platform::Result<void> mkdir(std::string_view path);
  platform::Result<void> rename(std::string_view from, std::string_view to);
  platform::Result<void> remove(std::string_view path, bool isDir);
  // Whether the server has attributes for `path`; every failure gives false.
  bool exists(std::string_view path);
  // {code, stdout, stderr} of one command; readyClient's error, or kExecRefusedText.
  platform::Result<bridge::Object> exec(std::string_view command);

  // Start a transfer in a task of its own and return its new id at once.
  std::string startUpload(const std::string& localPath, const std::string& remoteDir);
  std::string startDownload(const std::string& remotePath, const std::string& localDir);
  // Sets a running transfer's cancelled flag; nothing for an unknown id.
  void cancelTransfer(const std::string& id) { transfers_.cancel(id); }
  // Cancels every running transfer and waits until each has sent its sftpDone or `deadline`
  // has passed, while the connection is still up: an upload then removes its part file from
  // the server. True when none runs any more.
  bool endTransfers(std::chrono::steady_clock::time_point deadline);

  // TransferSession
  bool mayRetry() override;
  void emitAlways(std::string_view name, bridge::Object payload) override;
  TransferTable& transfers() override { return transfers_; }

 private:
  std::string startTransfer(TransferJob job);

  const SessionLink session_;
  const std::weak_ptr<SshEventSink> plugin_;
  const std::chrono::milliseconds sftpTimeout_;
  TransferTable transfers_;  // the running transfers; locks on its own, never with mutex_

  std::mutex mutex_;  // guards sftpClient_
  std::shared_ptr<ssh::sftp::SftpClient> sftpClient_;
};

}  // namespace velnor::plugins
