#pragma once
// One file transfer from start to its one sftpDone: the upload and download attempts through a
// part file, one retry on a fresh SFTP client, throttled progress and cancelling.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/json.h"
#include "platform/result.h"
#include "platform/ssh/sftp/sftp_client.h"
#include "plugins/ssh/transfer_table.h"

namespace velnor::plugins {

inline constexpr const char* kPartSuffix = ".velnor-part";
inline constexpr const char* kCancelledText = "Abgebrochen.";
inline constexpr const char* kLocalFileMissingText = "Datei nicht gefunden: ";
inline constexpr const char* kCannotSaveText = "Datei konnte nicht gespeichert werden: ";
// The page refuses folders of a selection with the same words; a link to one gets them here.
inline constexpr const char* kFolderDownloadText = "Ordner lassen sich nicht herunterladen; bitte Dateien auswählen.";
inline constexpr std::size_t kUploadChunk = 262'144;
inline constexpr std::uint32_t kDownloadChunk = 32'768;
inline constexpr std::chrono::milliseconds kProgressInterval{100};
inline constexpr std::chrono::milliseconds kRetryDelay{500};

// What a transfer needs of its session. Thread safety: any thread.
class TransferSession {
 public:
  virtual ~TransferSession() = default;
  // The session's SFTP client, opened when needed (RemoteFiles::sftp()).
  virtual platform::Result<std::shared_ptr<ssh::sftp::SftpClient>> sftp() = 0;
  // False once the user closed or cancelled the session, or its connection is gone.
  virtual bool mayRetry() = 0;
  // Forgets the cached SFTP client, so that the next sftp() opens a new one.
  virtual void dropSftpClient() = 0;
  // After a request of `stalled` went unanswered for its whole time-out: asks the connection
  // for a sign of life within a short deadline. None: null, and the connection is lost from
  // then on (mayRetry() false). One: `stalled` is closed and a new client is returned (null
  // when none opens). Blocks for at most that deadline and one open.
  virtual std::shared_ptr<ssh::sftp::SftpClient> replaceStalled(const ssh::sftp::SftpClient* stalled) = 0;
  // Sends an event whether or not the session is still the registered one.
  virtual void emitAlways(std::string_view name, bridge::Object payload) = 0;
  virtual TransferTable& transfers() = 0;
};

// `target` and kPartSuffix, as besideName() makes it fit.
std::string partPath(std::string_view target);

// Thread safety: a plain value type.
struct TransferJob {
  enum class Direction { upload, download };
  Direction direction = Direction::upload;
  std::string id;
  std::string source;  // local path (upload) or remote path (download)
  std::string target;  // the destination's full path
  std::string part() const { return partPath(target); }
};

// The last component of `path` (split at "/" only); "datei-" and a new UUID for "", "." and "..".
std::string baseName(std::string_view path);
// `dir`, a "/" unless it ends in one, and `name`.
std::string joinTarget(std::string_view dir, std::string_view name);
TransferJob uploadJob(std::string id, std::string_view localPath, std::string_view remoteDir);
TransferJob downloadJob(std::string id, std::string_view remotePath, std::string_view localDir);

// How a transfer ended: the shape of its sftpDone.
enum class TransferEnd { ok, failed, cancelled };

// Runs a registered job (session.transfers() holds its id) to its one sftpDone, then removes
// the id. Waits first while another transfer of the session holds the same target. Blocks;
// run it on the transfer's own task. Never fails and never throws.
TransferEnd runTransfer(TransferSession& session, const TransferJob& job);

// One attempt each; the error is the attempt's failure as the web layer is to see it. After a
// time-out nothing more waits on the stalled client: its handles are let go without waiting
// and an upload's part file is removed through a new client, if the connection still answers.
platform::Result<void> uploadAttempt(TransferSession& session, const TransferJob& job);
platform::Result<void> downloadAttempt(TransferSession& session, const TransferJob& job);

}  // namespace velnor::plugins
