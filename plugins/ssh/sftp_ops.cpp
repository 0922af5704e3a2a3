#include "plugins/ssh/sftp_ops.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "bridge/base64_value.h"
#include "platform/ssh/sftp/errors.h"
#include "platform/uuid.h"
#include "plugins/ssh/beside_name.h"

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

constexpr std::uint32_t kTypeFile = 0x8000;
constexpr std::uint32_t kPermissionBits = 07777;
// A save is written beside its file under this name and a random part, then moved over it.
constexpr const char* kSaveSuffix = ".velnor-save-";

platform::Result<void> writeContent(ssh::sftp::File& file, std::span<const std::uint8_t> content) {
  if (content.empty()) return {};
  return file.write(0, std::string_view(reinterpret_cast<const char*>(content.data()),
                                        content.size()));  // NOLINT(*-reinterpret-cast)
}

// The old way, for where a replacement cannot be made: a failure part-way leaves the file cut.
platform::Result<void> writeInPlace(ssh::sftp::SftpClient& client, std::string_view path,
                                    std::span<const std::uint8_t> content) {
  auto file = client.open(path, ssh::sftp::kOpenWriteCreateTruncate);
  if (!file) return file.error();
  if (auto written = writeContent(*file, content); !written) return written.error();  // closes as it goes
  return file->close();
}

// Gives the new file the old one's owner, group and mode; fails where the server will not.
// Through the handle, never the name: someone else may have put something else there by then.
platform::Result<void> keepOwnerAndMode(ssh::sftp::File& temp, const ssh::sftp::Attributes& old) {
  auto created = temp.stat();
  if (!created) return created.error();
  if (old.uid && old.gid && (created->uid != old.uid || created->gid != old.gid)) {
    ssh::sftp::Attributes owner;
    owner.uid = old.uid;
    owner.gid = old.gid;
    if (auto owned = temp.setstat(owner); !owned) return owned.error();
  }
  // After the owner: a change of owner may clear the set-id bits.
  if (!old.permissions) return {};
  ssh::sftp::Attributes mode;
  mode.permissions = *old.permissions & kPermissionBits;
  return temp.setstat(mode);
}

// Removes a save's temporary file (`file` its handle, when open). After a time-out each
// request on `client` would wait as long again: the handle goes without waiting, and the file
// through the client `elsewhere` gives, as after the end of `client`.
void discard(ssh::sftp::SftpClient& client, std::optional<ssh::sftp::File> file, const std::string& temp,
             const platform::Error& cause, const SaveCleanupClient& elsewhere) {
  bool stalled = ssh::sftp::timedOut(cause);
  if (!stalled && client.isActive()) {
    if (file && file->isOpen()) {
      auto closed = file->close();
      stalled = !closed && ssh::sftp::timedOut(closed.error());
    }
    if (!stalled) {
      auto removed = client.remove(temp);
      if (removed) return;
      stalled = ssh::sftp::timedOut(removed.error());
      // Any other refusal is the server's last word on it.
      if (!stalled && client.isActive()) return;
    }
  }
  file.reset();
  if (!elsewhere) return;
  if (auto other = elsewhere(client, stalled)) (void)other->remove(temp);
}

}  // namespace

bool isSpecialFile(const ssh::sftp::Attributes& attributes) {
  if (!attributes.permissions) return false;
  const std::uint32_t type = *attributes.permissions & kTypeMask;
  return type != 0 && type != kTypeFile && type != kTypeDir && type != kTypeLink;
}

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
  if (isSpecialFile(*attributes)) return platform::Error{kNotForEditorText};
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
                                      std::span<const std::uint8_t> content, const SaveCleanupClient& elsewhere) {
  if (!client.hasExtension(ssh::sftp::kPosixRenameExtension)) return writeInPlace(client, path, content);
  auto existing = client.stat(path);
  if (!existing) {
    if (ssh::sftp::timedOut(existing.error())) return existing.error();
    return writeInPlace(client, path, content);  // a new file: there is nothing to keep
  }
  // A device or a pipe is written to, never replaced.
  if (existing->permissions && (*existing->permissions & kTypeMask) != kTypeFile) {
    return writeInPlace(client, path, content);
  }
  // Through a link the file it points to is replaced, and the link stays.
  auto target = client.realpath(path);
  if (!target) {
    if (ssh::sftp::timedOut(target.error())) return target.error();
    return writeInPlace(client, path, content);
  }
  // The file's own mode decides, as for a write in place: the server's refusal to open it for
  // writing is the save's answer, though the folder would take a replacement.
  {
    auto writable = client.open(*target, ssh::sftp::kOpenWrite);
    if (!writable) return writable.error();
    if (auto closed = writable->close(); !closed) return closed.error();
  }
  const std::string temp = besideName(*target, kSaveSuffix + platform::newUuidString().substr(0, 8));
  ssh::sftp::Attributes start;
  if (existing->permissions) start.permissions = *existing->permissions & kPermissionBits;
  auto file = client.open(temp, ssh::sftp::kOpenWrite | ssh::sftp::kOpenCreate | ssh::sftp::kOpenExclusive, start);
  if (!file) {
    if (ssh::sftp::timedOut(file.error())) {
      // The server may have made it before it stopped answering.
      discard(client, std::nullopt, temp, file.error(), elsewhere);
      return file.error();
    }
    // The folder takes no new file, though the file itself may be writable.
    return writeInPlace(client, path, content);
  }
  const auto failed = [&](const platform::Error& error) {
    discard(client, std::move(*file), temp, error, elsewhere);
    return error;
  };
  auto kept = keepOwnerAndMode(*file, *existing);
  if (!kept) {
    (void)failed(kept.error());
    if (ssh::sftp::timedOut(kept.error()) || !client.isActive()) return kept.error();
    // Replacing would change who owns the file: written in place as before.
    return writeInPlace(client, path, content);
  }
  if (auto written = writeContent(*file, content); !written) return failed(written.error());
  if (auto closed = file->close(); !closed) return failed(closed.error());
  // After a time-out here the move may have been made: the removal then finds nothing.
  if (auto renamed = client.posixRename(temp, *target); !renamed) return failed(renamed.error());
  return {};
}

bool pathExists(ssh::sftp::SftpClient& client, std::string_view path) { return client.stat(path).ok(); }

}  // namespace velnor::plugins
