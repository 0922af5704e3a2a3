#pragma once
// The SSH plugin's remote-file methods: the SFTP operations, transfers and exec, in the order
// of the plugin's method table.

#include <utility>
#include <vector>

#include "bridge/plugin_call.h"

namespace velnor::plugins {

class SshPlugin;

inline constexpr const char* kInvalidBase64Text = "invalid base64";
inline constexpr const char* kInvalidTargetFolderText = "Ungültiger Zielordner.";

using RemoteFileMethod = void (*)(SshPlugin& plugin, const bridge::Call& call);

// sftpList, sftpMkdir, sftpReadFile, sftpWriteFile, exec, sftpRename, sftpDelete, sftpUpload,
// sftpDownload, sftpCancel. Each runs on the bridge's call thread and returns at once.
const std::vector<std::pair<const char*, RemoteFileMethod>>& remoteFileMethods();

}  // namespace velnor::plugins
