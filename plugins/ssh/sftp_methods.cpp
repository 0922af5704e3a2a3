/*
 * Turns bridge calls for remote files, commands and transfers into work on the RemoteFiles of the
 * call's session. remoteFileMethods() gives the table of names and handlers; a handler finds the
 * session's files, reads its arguments and, where the work waits for the server, passes it to
 * resolveWith(), whose task settles the call. The tasks share ownership of the RemoteFiles, so
 * these outlive a session that is removed meanwhile. Uploads and downloads are answered with
 * transfer ids while the transfers go on in tasks of their own. Downloads and cancels need no
 * answer from the server first and are resolved in the handler itself.
 */
#include "plugins/ssh/sftp_methods.h"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base64.h"
#include "platform/container.h"
#include "plugins/ssh/sftp_ops.h"
#include "plugins/ssh/ssh_plugin.h"
#include "plugins/ssh/transfer_engine.h"

namespace velnor::plugins {

namespace {

using Files = std::shared_ptr<RemoteFiles>;

// Runs `work` in a task and resolves with its object, or with no data for a Result<void>.
// The plugin's own task set, so that unload lets the calls be answered.
template <class Work>
void resolveWith(SshPlugin& plugin, const bridge::Call& call, Work work) {
  // The task owns copies of the call and of `work` with its captured arguments, so nothing in it
  // refers to the handler's locals, which are gone by the time it runs.
  SshPlugin::runAsync(
      call,
      [call, work = std::move(work)]() -> platform::Result<void> {
        auto result = work();
        if (!result) return result.error();
        // A Result<void> has no value to move out, so the branch is picked at compile time and the
        // other one is never instantiated.
        if constexpr (std::is_same_v<decltype(result), platform::Result<void>>) {
          call->resolve();
        } else {
          call->resolve(std::move(*result));
        }
        return {};
      },
      plugin.tasks());
}

// The remote files of the call's session, or null after rejecting the call.
Files filesOrReject(SshPlugin& plugin, const bridge::Call& call) {
  // On null the call has been answered already, so the handlers just return; rejecting again there
  // would answer it twice.
  auto session = plugin.lookupOrReject(call);
  return session ? session->files() : nullptr;
}

bridge::json::array stringArray(const std::vector<std::string>& items) {
  bridge::json::array array;
  array.reserve(items.size());
  for (const auto& item : items) array.emplace_back(item);
  return array;
}

// A NUL would cut a local path short at the system call: the transfer would take another file.
bool anyHasNul(std::initializer_list<std::string_view> one, const std::vector<std::string>& more) {
  const auto hasNul = [](std::string_view path) { return platform::hasNul(path); };
  return std::any_of(one.begin(), one.end(), hasNul) || std::any_of(more.begin(), more.end(), hasNul);
}

// Both lists are present even when empty. Ids stand in the order the transfers were started and do
// not line up with the paths asked for: of three paths with the second in conflict, transferIds
// has two entries, for the first and third.
bridge::Object startedAndConflicts(const std::vector<std::string>& ids, const std::vector<std::string>& conflicts) {
  bridge::Object result;
  result["transferIds"] = stringArray(ids);
  result["conflicts"] = stringArray(conflicts);
  return result;
}

void sftpList(SshPlugin& plugin, const bridge::Call& call) {
  auto files = filesOrReject(plugin, call);
  if (!files) return;
  // Without a path the folder is ".", which the SFTP server resolves to its default folder for the
  // login; the result's cwd comes along with the entries.
  resolveWith(plugin, call, [files, path = call->getString("path", ".")] { return files->list(path); });
}

void sftpReadFile(SshPlugin& plugin, const bridge::Call& call) {
  auto files = filesOrReject(plugin, call);
  if (!files) return;
  // The limit refuses a larger file as a whole; it does not cut the content short.
  const std::int64_t maxBytes = call->getInt("maxBytes").value_or(kDefaultReadLimit);
  resolveWith(plugin, call,
              [files, path = call->getString("path", ""), maxBytes] { return files->readFile(path, maxBytes); });
}

void sftpWriteFile(SshPlugin& plugin, const bridge::Call& call) {
  auto files = filesOrReject(plugin, call);
  if (!files) return;
  // Decoded here, so bad input is refused before any SFTP request.
  auto content = platform::base64DecodeLenient(call->getString("data", ""));
  if (!content) return call->reject(kInvalidBase64Text);
  // writeFile() takes a view of the path and a span of the bytes. Both point into this closure,
  // which lives until the work has returned.
  resolveWith(plugin, call, [files, path = call->getString("path", ""), content = std::move(*content)] {
    return files->writeFile(path, content);
  });
}

void sftpMkdir(SshPlugin& plugin, const bridge::Call& call) {
  auto files = filesOrReject(plugin, call);
  if (!files) return;
  resolveWith(plugin, call, [files, path = call->getString("path", "")] { return files->mkdir(path); });
}

void sftpRename(SshPlugin& plugin, const bridge::Call& call) {
  auto files = filesOrReject(plugin, call);
  if (!files) return;
  resolveWith(plugin, call, [files, from = call->getString("from", ""), to = call->getString("to", "")] {
    return files->rename(from, to);
  });
}

void sftpDelete(SshPlugin& plugin, const bridge::Call& call) {
  auto files = filesOrReject(plugin, call);
  if (!files) return;
  // The caller has to say whether the path is a folder, since SFTP removes files and folders with
  // different requests; without isDir it is treated as a file.
  resolveWith(plugin, call, [files, path = call->getString("path", ""), isDir = call->getBool("isDir", false)] {
    return files->remove(path, isDir);
  });
}

void exec(SshPlugin& plugin, const bridge::Call& call) {
  auto files = filesOrReject(plugin, call);
  if (!files) return;
  // A command that ran and failed still resolves the call, with its exit status in `code`; a
  // rejection means that it could not be run.
  resolveWith(plugin, call, [files, command = call->getString("command", "")] { return files->exec(command); });
}

void sftpUpload(SshPlugin& plugin, const bridge::Call& call) {
  auto files = filesOrReject(plugin, call);
  if (!files) return;
  std::string remoteDir = call->getString("remoteDir", ".");
  std::vector<std::string> localPaths = call->getArray("localPaths");
  // Checked for the whole batch before the task starts, so one bad path refuses the call with no
  // upload begun.
  if (anyHasNul({remoteDir}, localPaths)) return call->reject(std::string(platform::kPathHasNulText));
  resolveWith(plugin, call,
              [files, remoteDir = std::move(remoteDir), overwrite = call->getBool("overwrite", false),
               localPaths = std::move(localPaths)]() -> platform::Result<bridge::Object> {
                std::vector<std::string> ids;
                std::vector<std::string> conflicts;
                for (const auto& localPath : localPaths) {
                  // One check after the other; each upload starts as soon as its own check has passed.
                  if (!overwrite && files->exists(joinTarget(remoteDir, baseName(localPath)))) {
                    // The local path is returned as it was given, so the caller can repeat the
                    // call with `overwrite` for just these.
                    conflicts.push_back(localPath);
                  } else {
                    ids.push_back(files->startUpload(localPath, remoteDir));
                  }
                }
                return startedAndConflicts(ids, conflicts);
              });
}

void sftpDownload(SshPlugin& plugin, const bridge::Call& call) {
  auto files = filesOrReject(plugin, call);
  if (!files) return;
  const std::string localDir = call->getString("localDir", "");
  const std::vector<std::string> remotePaths = call->getArray("remotePaths");
  if (anyHasNul({localDir}, remotePaths)) return call->reject(std::string(platform::kPathHasNulText));
  const auto& container = plugin.context().container;
  // The folder comes from the call, so it must be one the container recognises as a download
  // folder; without a container every download is refused.
  if (!container || !container->isDownloadDir(localDir)) {
    return call->reject(kInvalidTargetFolderText);
  }
  const bool overwrite = call->getBool("overwrite", false);
  std::vector<std::string> ids;
  std::vector<std::string> conflicts;
  for (const auto& remotePath : remotePaths) {
    std::error_code ec;
    // This looks only at the local disk, so it runs here without a task. The error_code form keeps
    // a file system error from throwing out of the handler; such a path counts as not existing.
    if (!overwrite && std::filesystem::exists(joinTarget(localDir, baseName(remotePath)), ec)) {
      conflicts.push_back(remotePath);
    } else {
      ids.push_back(files->startDownload(remotePath, localDir));
    }
  }
  // Sent once all transfers are started, not when they are done.
  call->resolve(startedAndConflicts(ids, conflicts));
}

void sftpCancel(SshPlugin& plugin, const bridge::Call& call) {
  // Uses lookup(), which leaves the call unanswered: cancelling in a session that is gone is no
  // error, and the call resolves either way. Resolving means only that the flag was set; the
  // transfer may still be running.
  if (auto session = plugin.lookup(*call)) session->files()->cancelTransfer(call->getString("transferId", ""));
  call->resolve();
}

}  // namespace

const std::vector<std::pair<const char*, RemoteFileMethod>>& remoteFileMethods() {
  // Built on the first call and kept for the program's life, so the returned reference stays
  // valid. The handlers are local to this file and reachable only through this table; a new one
  // must be entered here.
  static const std::vector<std::pair<const char*, RemoteFileMethod>> kMethods = {{"sftpList", &sftpList},
                                                                                 {"sftpMkdir", &sftpMkdir},
                                                                                 {"sftpReadFile", &sftpReadFile},
                                                                                 {"sftpWriteFile", &sftpWriteFile},
                                                                                 {"exec", &exec},
                                                                                 {"sftpRename", &sftpRename},
                                                                                 {"sftpDelete", &sftpDelete},
                                                                                 {"sftpUpload", &sftpUpload},
                                                                                 {"sftpDownload", &sftpDownload},
                                                                                 {"sftpCancel", &sftpCancel}};
  return kMethods;
}

}  // namespace velnor::plugins
