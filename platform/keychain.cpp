/*
 * Stores each item as a file whose name is derived from its service and account, and maps errno
 * values to keychain status codes. There is no index or cache: the folder's contents are the only
 * state, so the file system calls themselves settle races between threads or processes. Adding
 * goes through a hidden temporary file and a hard link, while reading and removing act on the
 * item's path directly.
 */
#include "platform/keychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/uuid.h"

namespace velnor::platform {

namespace {
// Service and account become one file name; base64url keeps any text safe as a name.
std::string nameFor(const std::string& service, const std::string& account) {
  // The dot is outside the base64 alphabet, so the two parts cannot run together: (ab, c) and (a,
  // bc) get different names.
  std::string name = base64Encode(service) + "." + base64Encode(account);
  for (auto& c : name) {
    if (c == '/') c = '_';
    if (c == '+') c = '-';
  }
  return name + ".item";
}
}  // namespace

std::string keychainStatusText(int status) {
  switch (status) {
    case keychain_status::kSuccess:
      return "No error.";
    case keychain_status::kItemNotFound:
      return "The specified item could not be found in the keychain.";
    case keychain_status::kDuplicateItem:
      return "The specified item already exists in the keychain.";
    case keychain_status::kParam:
      return "One or more parameters passed to a function were not valid.";
    case keychain_status::kIo:
      return "I/O error.";
    default:
      return "The keychain operation failed (OSStatus " + std::to_string(status) + ").";
  }
}

Keychain::Keychain(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path Keychain::itemPath(const std::string& service, const std::string& account) const {
  return folder_ / nameFor(service, account);
}

int Keychain::copyMatching(const std::string& service, const std::string& account,
                           std::vector<std::uint8_t>& out) const {
  auto data = readFile(itemPath(service, account));
  // A folder that was never made also gives ENOENT and so reads as a missing item. On failure out
  // keeps its old contents.
  if (!data) return data.error().code == ENOENT ? keychain_status::kItemNotFound : keychain_status::kIo;
  out.assign(data->begin(), data->end());
  wipe(data->data(), data->size());
  return keychain_status::kSuccess;
}

int Keychain::add(const std::string& service, const std::string& account, const std::vector<std::uint8_t>& data) {
  std::error_code ec;
  // The error is not checked: if the folder is still missing, writing the temporary file fails and
  // add returns kIo.
  std::filesystem::create_directories(folder_, ec);
  ::chmod(folder_.c_str(), 0700);
  // Write whole into a temporary file, then link it into place: link fails on an existing item,
  // so add never replaces one, and a reader never sees half an item.
  const auto target = itemPath(service, account);
  const auto temp = folder_ / std::string(".").append(newUuidString()).append(".tmp");
  if (auto w = writeFileAtomically(temp, std::span<const std::uint8_t>(data), 0600); !w) return keychain_status::kIo;
  const int rc = ::link(temp.c_str(), target.c_str());
  // Saved before unlink, which may change errno.
  const int err = errno;
  ::unlink(temp.c_str());
  if (rc == 0) {
    // Syncs the folder so the new name survives a crash; the item counts as added even if this
    // fails.
    if (const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return keychain_status::kSuccess;
  }
  return err == EEXIST ? keychain_status::kDuplicateItem : keychain_status::kIo;
}

int Keychain::remove(const std::string& service, const std::string& account) {
  if (::unlink(itemPath(service, account).c_str()) == 0) return keychain_status::kSuccess;
  return errno == ENOENT ? keychain_status::kItemNotFound : keychain_status::kIo;
}

}  // namespace velnor::platform
