#include "plugins/ssh/sftp_ops.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "bridge/base64_value.h"

namespace velnor::plugins {

namespace {

constexpr std::uint32_t kTypeMask = 0xF000;
constexpr std::uint32_t kTypeLink = 0xA000;
constexpr std::uint32_t kTypeDir = 0x4000;

const char* typeName(const ssh::sftp::Attributes& attributes) {
  if (!attributes.permissions) return "file";
  const std::uint32_t type = *attributes.permissions & kTypeMask;
  if (type == kTypeLink) return "link";
  if (type == kTypeDir) return "dir";
  return "file";
}

}  // namespace

double mtimeMs(const ssh::sftp::Attributes& attributes) {
  if (!attributes.mtime) return 0;
  const auto seconds = static_cast<double>(attributes.mtime->time_since_epoch().count());
  return std::round(seconds * 1000.0);  // std::round takes halves away from zero
}

bridge::Object listingEntry(const ssh::sftp::DirEntry& entry) {
  const auto& attributes = entry.attributes;
  bridge::Object object;
  object["name"] = entry.name;
  object["type"] = typeName(attributes);
  object["size"] = static_cast<double>(attributes.size.value_or(0));
  object["mtime"] = mtimeMs(attributes);
  object["mode"] = static_cast<std::uint64_t>(attributes.permissions.value_or(0));
  return object;
}

platform::Result<bridge::Object> listDirectory(ssh::sftp::SftpClient& client, std::string_view path) {
  if (path.empty()) path = ".";
  auto cwd = client.realpath(path);
  if (!cwd) return cwd.error();
  auto entries = client.list(*cwd);
  if (!entries) return entries.error();
  bridge::json::array list;
  list.reserve(entries->size());
  for (const auto& entry : *entries) {
    if (entry.name == "." || entry.name == "..") continue;
    list.push_back(listingEntry(entry));
  }
  bridge::Object result;
  result["entries"] = std::move(list);
  result["cwd"] = *cwd;
  return result;
}

platform::Result<bridge::Object> readFileForEditor(ssh::sftp::SftpClient& client, std::string_view path,
                                                   std::int64_t maxBytes) {
  const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(maxBytes, 0));
  auto attributes = client.stat(path);
  if (!attributes) return attributes.error();
  if (attributes->size && *attributes->size > limit) return platform::Error{kFileTooLargeText};
  auto file = client.open(path, ssh::sftp::kOpenRead);
  if (!file) return file.error();

  std::string buffer;
  buffer.reserve(static_cast<std::size_t>(std::min(attributes->size.value_or(0), limit)));
  for (;;) {
    auto bytes = file->read(buffer.size(), kEditorReadChunk);
    // The handle closes as the file goes, without waiting: after a time-out that wait would
    // be as long again.
    if (!bytes) return bytes.error();
    if (bytes->empty()) break;
    buffer += *bytes;
    // The file may have grown since the size check, or the server reported no size.
    if (buffer.size() > limit) {
      (void)file->close();
      return platform::Error{kFileTooLargeText};
    }
  }
  (void)file->close();

  bridge::Object result;
  result["data"] = bridge::base64Value(
      std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size()));  // NOLINT(*-reinterpret-cast)
  result["size"] = static_cast<std::uint64_t>(buffer.size());
  result["mtime"] = mtimeMs(*attributes);
  return result;
}

platform::Result<void> writeWholeFile(ssh::sftp::SftpClient& client, std::string_view path,
                                      std::span<const std::uint8_t> content) {
  auto file = client.open(path, ssh::sftp::kOpenWriteCreateTruncate);
  if (!file) return file.error();
  if (!content.empty()) {
    auto written = file->write(0, std::string_view(reinterpret_cast<const char*>(content.data()),
                                                   content.size()));  // NOLINT(*-reinterpret-cast)
    if (!written) return written.error();                             // closed as above
  }
  return file->close();
}

bool pathExists(ssh::sftp::SftpClient& client, std::string_view path) { return client.stat(path).ok(); }

}  // namespace velnor::plugins
