#include "plugins/ssh/sftp_methods.h"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base64.h"
#include "plugins/file_picker/file_picker_plugin.h"
#include "plugins/ssh/sftp_ops.h"
#include "plugins/ssh/ssh_plugin.h"
#include "plugins/ssh/transfer_engine.h"

namespace velnor::plugins {

namespace {

using Session = std::shared_ptr<SshSession>;

// Runs `work` with the session's SFTP client in a task; resolves with no data on success.
// The plugin's own task set, so that unload lets the calls be answered.
template <class Work>
void withSftp(SshPlugin& plugin, const bridge::Call& call, Session session, Work work) {
  SshPlugin::runAsync(
      call,
      [call, session = std::move(session), work = std::move(work)]() -> platform::Result<void> {
        auto client = session->sftp();
        if (!client) return client.error();
        if (auto done = work(**client); !done) return done.error();
        call->resolve();
        return {};
      },
      plugin.tasks());
}

// Runs `work` (giving a result object) in a task and resolves with its object.
template <class Work>
void resolveWith(SshPlugin& plugin, const bridge::Call& call, Work work) {
  SshPlugin::runAsync(
      call,
      [call, work = std::move(work)]() -> platform::Result<void> {
        auto result = work();
        if (!result) return result.error();
        call->resolve(std::move(*result));
        return {};
      },
      plugin.tasks());
}

bridge::json::array stringArray(const std::vector<std::string>& items) {
  bridge::json::array array;
  array.reserve(items.size());
  for (const auto& item : items) array.emplace_back(item);
  return array;
}

// A NUL would cut a local path short at the system call: the transfer would take another file.
bool anyHasNul(std::initializer_list<std::string_view> one, const std::vector<std::string>& more) {
  const auto hasNul = [](std::string_view path) { return path.find('\0') != std::string_view::npos; };
  return std::any_of(one.begin(), one.end(), hasNul) || std::any_of(more.begin(), more.end(), hasNul);
}

bridge::Object startedAndConflicts(const std::vector<std::string>& ids, const std::vector<std::string>& conflicts) {
  bridge::Object result;
  result["transferIds"] = stringArray(ids);
  result["conflicts"] = stringArray(conflicts);
  return result;
}

void sftpList(SshPlugin& plugin, const bridge::Call& call) {
  auto session = plugin.lookupOrReject(call);
  if (!session) return;
  resolveWith(plugin, call, [session, path = call->getString("path", ".")] { return session->sftpList(path); });
}

void sftpReadFile(SshPlugin& plugin, const bridge::Call& call) {
  auto session = plugin.lookupOrReject(call);
  if (!session) return;
  const std::int64_t maxBytes = call->getInt("maxBytes").value_or(kDefaultReadLimit);
  resolveWith(plugin, call, [session, path = call->getString("path", ""), maxBytes] {
    return session->sftpReadFile(path, maxBytes);
  });
}

void sftpWriteFile(SshPlugin& plugin, const bridge::Call& call) {
  auto session = plugin.lookupOrReject(call);
  if (!session) return;
  // Decoded here, so bad input is refused before any SFTP request.
  auto content = platform::base64DecodeLenient(call->getString("data", ""));
  if (!content) return call->reject(kInvalidBase64Text);
  withSftp(plugin, call, session,
           [path = call->getString("path", ""), content = std::move(*content)](ssh::sftp::SftpClient& client) {
             return writeWholeFile(client, path, content);
           });
}

void sftpMkdir(SshPlugin& plugin, const bridge::Call& call) {
  auto session = plugin.lookupOrReject(call);
  if (!session) return;
  withSftp(plugin, call, session,
           [path = call->getString("path", "")](ssh::sftp::SftpClient& client) { return client.mkdir(path); });
}

void sftpRename(SshPlugin& plugin, const bridge::Call& call) {
  auto session = plugin.lookupOrReject(call);
  if (!session) return;
  withSftp(plugin, call, session, [from = call->getString("from", ""), to = call->getString("to", "")](auto& client) {
    return client.rename(from, to);
  });
}

void sftpDelete(SshPlugin& plugin, const bridge::Call& call) {
  auto session = plugin.lookupOrReject(call);
  if (!session) return;
  withSftp(plugin, call, session,
           [path = call->getString("path", ""), isDir = call->getBool("isDir", false)](auto& client) {
             return isDir ? client.rmdir(path) : client.remove(path);
           });
}

void exec(SshPlugin& plugin, const bridge::Call& call) {
  auto session = plugin.lookupOrReject(call);
  if (!session) return;
  resolveWith(plugin, call, [session, command = call->getString("command", "")] { return session->exec(command); });
}

void sftpUpload(SshPlugin& plugin, const bridge::Call& call) {
  auto session = plugin.lookupOrReject(call);
  if (!session) return;
  std::string remoteDir = call->getString("remoteDir", ".");
  std::vector<std::string> localPaths = call->getArray("localPaths");
  if (anyHasNul({remoteDir}, localPaths)) return call->reject(std::string(FilePickerPlugin::kPathHasNul));
  resolveWith(plugin, call,
              [session, remoteDir = std::move(remoteDir), overwrite = call->getBool("overwrite", false),
               localPaths = std::move(localPaths)]() -> platform::Result<bridge::Object> {
                std::vector<std::string> ids;
                std::vector<std::string> conflicts;
                for (const auto& localPath : localPaths) {
                  // One check after the other; each upload starts as soon as its own check has passed.
                  if (!overwrite && session->sftpExists(joinTarget(remoteDir, baseName(localPath)))) {
                    conflicts.push_back(localPath);
                  } else {
                    ids.push_back(session->startUpload(localPath, remoteDir));
                  }
                }
                return startedAndConflicts(ids, conflicts);
              });
}

void sftpDownload(SshPlugin& plugin, const bridge::Call& call) {
  auto session = plugin.lookupOrReject(call);
  if (!session) return;
  const std::string localDir = call->getString("localDir", "");
  const std::vector<std::string> remotePaths = call->getArray("remotePaths");
  if (anyHasNul({localDir}, remotePaths)) return call->reject(std::string(FilePickerPlugin::kPathHasNul));
  const auto& container = plugin.context().container;
  if (!container || !FilePickerPlugin::isDownloadDir(localDir, *container)) {
    return call->reject(kInvalidTargetFolderText);
  }
  const bool overwrite = call->getBool("overwrite", false);
  std::vector<std::string> ids;
  std::vector<std::string> conflicts;
  for (const auto& remotePath : remotePaths) {
    std::error_code ec;
    if (!overwrite && std::filesystem::exists(joinTarget(localDir, baseName(remotePath)), ec)) {
      conflicts.push_back(remotePath);
    } else {
      ids.push_back(session->startDownload(remotePath, localDir));
    }
  }
  call->resolve(startedAndConflicts(ids, conflicts));
}

void sftpCancel(SshPlugin& plugin, const bridge::Call& call) {
  if (auto session = plugin.lookup(*call)) session->cancelTransfer(call->getString("transferId", ""));
  call->resolve();
}

}  // namespace

const std::vector<std::pair<const char*, RemoteFileMethod>>& remoteFileMethods() {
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
