#include "plugins/ssh/transfer_engine.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>
#include <thread>

#include "platform/files.h"
#include "platform/ssh/error.h"
#include "platform/ssh/sftp/errors.h"
#include "platform/ssh/sftp/read_chain.h"
#include "platform/ssh/sftp/write_chain.h"
#include "platform/uuid.h"
#include "plugins/ssh/beside_name.h"
#include "plugins/ssh/failure.h"
#include "plugins/ssh/read_window.h"
#include "plugins/ssh/sftp_ops.h"

namespace velnor::plugins {

namespace {

using Clock = std::chrono::steady_clock;

// At most one sftpProgress per interval while bytes flow; the first chunk always reports.
class ProgressThrottle {
 public:
  bool due() {
    const auto now = Clock::now();
    if (last_ && now - *last_ < kProgressInterval) return false;
    last_ = now;
    return true;
  }

 private:
  std::optional<Clock::time_point> last_;  // none: the distant past
};

void emitProgress(TransferSession& session, const std::string& id, std::uint64_t transferred, std::uint64_t total) {
  bridge::Object payload;
  payload["transferId"] = id;
  payload["transferred"] = static_cast<double>(transferred);
  payload["total"] = static_cast<double>(total);
  session.emitAlways("sftpProgress", std::move(payload));
}

void emitDone(TransferSession& session, const std::string& id, const std::optional<std::string>& error,
              bool cancelled = false) {
  bridge::Object payload;
  payload["transferId"] = id;
  payload["ok"] = !error.has_value();
  if (error) payload["error"] = *error;
  if (cancelled) payload["cancelled"] = true;
  session.emitAlways("sftpDone", std::move(payload));
}

void removeLocal(const std::string& path) { (void)::unlink(path.c_str()); }

void removeRemote(ssh::sftp::SftpClient& client, const std::string& path) { (void)client.remove(path); }

// Closes the remote handle without waiting for the answer.
void letGo(ssh::sftp::File file) { (void)file; }

bool isTimeout(const platform::Error& error) {
  return ssh::sftp::timedOut(error) || ssh::hasCode(error, ssh::ErrorCode::timedOut);
}

// `error` unchanged; after a time-out the connection is asked whether it still answers, so
// that the retry does not start on a dead one.
platform::Error afterTimeout(TransferSession& session, const ssh::sftp::SftpClient& client, platform::Error error) {
  if (ssh::sftp::timedOut(error)) (void)session.replaceStalled(&client);
  return error;
}

// The same for a client that could not be had at all (the channel or its start timed out).
platform::Error afterOpenFailure(TransferSession& session, platform::Error error) {
  if (isTimeout(error)) (void)session.replaceStalled(nullptr);
  return error;
}

// The part file goes through a new client: each request of the stalled one would wait its
// whole time-out again. On a connection that no longer answers it stays.
platform::Error removePartAfterTimeout(TransferSession& session, const ssh::sftp::SftpClient& stalled,
                                       const std::string& part, platform::Error error) {
  if (auto fresh = session.replaceStalled(&stalled)) removeRemote(*fresh, part);
  return error;
}

// Moves a finished upload's part file to its target. On any failure the part file is removed,
// except when it is the only copy left on the server, or after a time-out (whether the rename
// happened is unknown; the retry writes the part file again).
platform::Result<void> placeUpload(TransferSession& session, ssh::sftp::SftpClient& client, const std::string& part,
                                   const std::string& target) {
  const auto failed = [&](platform::Error error) -> platform::Error {
    if (ssh::sftp::timedOut(error)) return removePartAfterTimeout(session, client, part, std::move(error));
    removeRemote(client, part);
    return error;
  };
  // Replaces an existing file in one step: the old one stays until the new one is in place.
  if (client.hasExtension(ssh::sftp::kPosixRenameExtension)) {
    if (auto renamed = client.posixRename(part, target); !renamed) return failed(renamed.error());
    return {};
  }
  auto renamed = client.rename(part, target);
  if (renamed) return {};
  if (ssh::sftp::timedOut(renamed.error())) return failed(renamed.error());
  // Plain SFTP servers refuse to replace an existing file: it goes first. When it cannot (a
  // folder, nothing there), that was not why the rename failed.
  if (auto removed = client.remove(target); !removed) {
    return failed(ssh::sftp::timedOut(removed.error()) ? removed.error() : renamed.error());
  }
  if (auto again = client.rename(part, target); !again) {
    // The old file is gone: the part file stays, so the server still holds one of the two.
    return again.error();
  }
  return {};
}

}  // namespace

std::string partPath(std::string_view target) { return besideName(target, kPartSuffix); }

std::string baseName(std::string_view path) {
  // Both ends are POSIX file systems: a '\\' is a character of the name, not a separator.
  const auto slash = path.rfind('/');
  std::string last(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (last.empty() || last == "." || last == "..") return "datei-" + platform::newUuidString();
  return last;
}

std::string joinTarget(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

TransferJob uploadJob(std::string id, std::string_view localPath, std::string_view remoteDir) {
  return TransferJob{TransferJob::Direction::upload, std::move(id), std::string(localPath),
                     joinTarget(remoteDir, baseName(localPath))};
}

TransferJob downloadJob(std::string id, std::string_view remotePath, std::string_view localDir) {
  return TransferJob{TransferJob::Direction::download, std::move(id), std::string(remotePath),
                     joinTarget(localDir, baseName(remotePath))};
}

platform::Result<void> uploadAttempt(TransferSession& session, const TransferJob& job) {
  auto client = session.sftp();
  if (!client) return afterOpenFailure(session, client.error());
  auto local = platform::LocalFile::openForReading(job.source);
  if (!local) return platform::Error{kLocalFileMissingText + job.source};
  const std::uint64_t total = local->size();

  const std::string part = job.part();
  auto file = (*client)->open(part, ssh::sftp::kOpenWriteCreateTruncate);
  if (!file) return afterTimeout(session, **client, file.error());

  std::string chunk(kUploadChunk, '\0');
  std::uint64_t offset = 0;
  ProgressThrottle throttle;
  auto& table = session.transfers();
  std::optional<platform::Error> failure;
  {
    // Several WRITEs in flight, as downloads keep several READs (read_window.h): the SSH thread
    // sends the next as soon as a reply makes room, while this thread reads the file ahead,
    // within the transfer's and the host's bound.
    UploadWindow window(ReadBudget::hostWide(), kUploadChunk);
    ssh::sftp::WriteChain writer(*file, window.bytes());
    std::uint64_t reported = 0;
    while (!table.isCancelled(job.id)) {
      auto got = local->readUpTo(std::span(chunk));
      if (!got) {
        // A local read failure (a folder, an I/O error) ends the attempt as a failed write does.
        failure = got.error();
        break;
      }
      if (*got == 0) break;
      const std::string_view bytes(chunk.data(), *got);
      if (auto written = writer.write(offset, bytes); !written) {
        failure = written.error();
        break;
      }
      offset += bytes.size();
      // Bytes the server confirmed, reported once a chunk more has been confirmed.
      if (const auto confirmed = writer.confirmed(); confirmed > reported && throttle.due()) {
        reported = confirmed;
        emitProgress(session, job.id, confirmed, total);
      }
    }
    if (!failure) {
      if (auto flushed = writer.flush(); !flushed) failure = flushed.error();
    }
  }
  if (failure && ssh::sftp::timedOut(*failure)) {
    letGo(std::move(*file));
    return removePartAfterTimeout(session, **client, part, *failure);
  }
  if (failure) {
    (void)file->close();
    removeRemote(**client, part);
    return *failure;
  }
  if (auto closed = file->close(); !closed) {
    if (ssh::sftp::timedOut(closed.error())) return removePartAfterTimeout(session, **client, part, closed.error());
    removeRemote(**client, part);
    return closed.error();
  }
  emitProgress(session, job.id, offset, total);
  if (table.isCancelled(job.id)) {
    removeRemote(**client, part);
    return {};
  }
  return placeUpload(session, **client, part, job.target);
}

platform::Result<void> downloadAttempt(TransferSession& session, const TransferJob& job) {
  auto client = session.sftp();
  if (!client) return afterOpenFailure(session, client.error());
  std::uint64_t total = 0;
  // STAT follows links: one to a folder, pipe or device is refused as they are.
  if (auto attributes = (*client)->stat(job.source)) {
    if (attributes->isDirectory()) return platform::Error{kFolderDownloadText};
    if (isSpecialFile(*attributes)) return platform::Error{kNotForDownloadText};
    total = attributes->size.value_or(0);
  } else if (ssh::sftp::timedOut(attributes.error())) {
    // The size is not worth a second wait as long; the download goes on on a new client.
    auto fresh = session.replaceStalled(client->get());
    if (!fresh) return attributes.error();
    *client = std::move(fresh);
  }

  const std::string part = job.part();
  // Never through a link someone left under the part file's name.
  auto local = platform::LocalFile::createNoFollow(part);
  if (!local) return platform::Error{kCannotSaveText + job.target};
  auto file = (*client)->open(job.source, ssh::sftp::kOpenRead);
  // The empty part file stays; the next attempt empties it again.
  if (!file) return afterTimeout(session, **client, file.error());

  std::uint64_t offset = 0;
  ProgressThrottle throttle;
  auto& table = session.transfers();
  std::optional<platform::Error> failure;
  {
    // Several READs in flight, as uploads keep several WRITEs (read_window.h): the SSH thread
    // asks for the next as soon as a reply is in while this thread writes the bytes before, in
    // file order. The window grows while this thread waits for the link, within the
    // transfer's and the host's bound.
    const std::uint32_t chunk = std::min(kDownloadChunk, (*client)->maxReadLength());
    ReadWindow window(ReadBudget::hostWide(), chunk);
    ssh::sftp::ReadChain reader(*file, 0, chunk, window.reads());
    while (!table.isCancelled(job.id)) {
      auto bytes = reader.next();
      if (!bytes) {
        failure = bytes.error();
        break;
      }
      if (bytes->empty()) break;
      if (window.onChunk(reader.lastWaited())) reader.setWindow(window.reads());
      if (auto written = local->writeAll(*bytes); !written) {
        // A full disk ends the attempt as a failed remote read does.
        failure = written.error();
        break;
      }
      offset += bytes->size();
      if (throttle.due()) emitProgress(session, job.id, offset, total);
    }
  }
  if (failure) {
    if (ssh::sftp::timedOut(*failure)) {
      letGo(std::move(*file));
      (void)session.replaceStalled(client->get());
    } else {
      (void)file->close();
    }
    local->close();
    removeLocal(part);
    return *failure;
  }
  if (auto closed = file->close(); !closed) (void)afterTimeout(session, **client, closed.error());
  local->close();
  emitProgress(session, job.id, offset, total);
  if (table.isCancelled(job.id)) {
    removeLocal(part);
    return {};
  }
  // rename() replaces a file at the target in one step; a folder there makes it fail rather
  // than be removed.
  if (std::rename(part.c_str(), job.target.c_str()) != 0) {
    removeLocal(part);
    return platform::Error{kCannotSaveText + job.target};
  }
  return {};
}

namespace {

// Sends the transfer's one sftpDone; later calls do nothing.
class DoneOnce {
 public:
  DoneOnce(TransferSession& session, const std::string& id) : session_(session), id_(id) {}
  void ok() { send(std::nullopt, TransferEnd::ok); }
  void failed(std::string text) { send(std::move(text), TransferEnd::failed); }
  void cancelled() { send(std::string(kCancelledText), TransferEnd::cancelled); }
  // What the one sftpDone said; failed before it was sent.
  TransferEnd end() const { return end_; }

 private:
  void send(const std::optional<std::string>& error, TransferEnd end) {
    if (sent_) return;
    sent_ = true;
    end_ = end;
    emitDone(session_, id_, error, end == TransferEnd::cancelled);
  }
  TransferSession& session_;
  const std::string& id_;
  bool sent_ = false;
  TransferEnd end_ = TransferEnd::failed;
};

void runWithRetry(TransferSession& session, const TransferJob& job, DoneOnce& done) {
  const auto attempt = [&] {
    return job.direction == TransferJob::Direction::upload ? uploadAttempt(session, job)
                                                           : downloadAttempt(session, job);
  };
  auto& table = session.transfers();
  auto result = attempt();
  if (!result) {
    if (table.isCancelled(job.id)) return done.cancelled();
    if (!session.mayRetry()) return done.failed(result.error().message);
    session.dropSftpClient();
    std::this_thread::sleep_for(kRetryDelay);
    result = attempt();
    if (!result) {
      if (table.isCancelled(job.id)) return done.cancelled();
      return done.failed(result.error().message);
    }
  }
  if (table.isCancelled(job.id)) return done.cancelled();
  done.ok();
}

}  // namespace

TransferEnd runTransfer(TransferSession& session, const TransferJob& job) {
  auto& table = session.transfers();
  DoneOnce done(session, job.id);
  const std::string key = (job.direction == TransferJob::Direction::upload ? "up:" : "down:") + job.target;
  bool held = false;
  try {
    held = table.acquireTarget(key, job.id);
    if (held) {
      runWithRetry(session, job, done);
    } else {
      done.cancelled();
    }
  } catch (const std::exception& exception) {
    done.failed(exception.what());
  } catch (...) {
    done.failed(kUnknownErrorText);
  }
  if (held) table.releaseTarget(key);
  table.remove(job.id);
  return done.end();
}

}  // namespace velnor::plugins
