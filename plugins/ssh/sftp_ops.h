#pragma once
// The SFTP operations behind the file views, on one SFTP client: listing, reading into the
// editor, writing back, existence. RemoteFiles supplies the client.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "bridge/json.h"
#include "platform/result.h"
#include "platform/ssh/sftp/attributes.h"
#include "platform/ssh/sftp/sftp_client.h"

namespace velnor::plugins {

inline constexpr const char* kFileTooLargeText = "Die Datei ist zu groß für den Editor.";
inline constexpr const char* kNotForEditorText =
    "Keine gewöhnliche Datei: eine Pipe, ein Gerät oder ein Socket lässt sich nicht im Editor öffnen.";
inline constexpr const char* kNotForDownloadText =
    "Keine gewöhnliche Datei: eine Pipe, ein Gerät oder ein Socket lässt sich nicht herunterladen.";
inline constexpr std::int64_t kDefaultReadLimit = 1'048'576;
// The editor reads in requests of this size.
inline constexpr std::uint32_t kEditorReadChunk = 32'768;

// Milliseconds since 1970 of the modification time, rounded half away from zero; 0 without one.
double mtimeMs(const ssh::sftp::Attributes& attributes);

// A pipe, device or socket (by the type in its permissions): opening one may wait for a writer
// forever and reading one may never end.
bool isSpecialFile(const ssh::sftp::Attributes& attributes);

// One entry of a listing: {name, type, size, mtime, mode}.
bridge::Object listingEntry(const ssh::sftp::DirEntry& entry);

// {entries, cwd}: the canonical form of `path` ("" lists ".") and its entries in server order,
// "." and ".." left out. Errors: the SFTP client's, unchanged.
// Thread safety: any thread (as the client).
platform::Result<bridge::Object> listDirectory(ssh::sftp::SftpClient& client, std::string_view path);

// {data (base64), size, mtime} of a file of at most `maxBytes` bytes (negative counts as 0),
// checked from the reported size before opening and after every read. Errors:
// kFileTooLargeText, kNotForEditorText, or the SFTP client's.
platform::Result<bridge::Object> readFileForEditor(ssh::sftp::SftpClient& client, std::string_view path,
                                                   std::int64_t maxBytes);

// Writes `content` as the whole file in one write. An existing regular file is replaced in one
// step (posix-rename) by a file written beside it that keeps its owner and mode; through a
// link, the file it points to. A failure then leaves the old file as it was. Where that cannot
// be (no posix-rename, the folder takes no new file, the owner cannot be kept, a new file) the
// file is written in place.
//
// A failed replacement removes the file written beside, through `client` while it answers.
// After a time-out (`stalled`) or the end of `client`, `elsewhere` gives the client to remove
// it with (null: none, and it stays); the error is the save's own either way.
using SaveCleanupClient =
    std::function<std::shared_ptr<ssh::sftp::SftpClient>(const ssh::sftp::SftpClient& used, bool stalled)>;
platform::Result<void> writeWholeFile(ssh::sftp::SftpClient& client, std::string_view path,
                                      std::span<const std::uint8_t> content, const SaveCleanupClient& elsewhere = {});

// True when the server reports attributes for `path`; every failure gives false.
bool pathExists(ssh::sftp::SftpClient& client, std::string_view path);

}  // namespace velnor::plugins
