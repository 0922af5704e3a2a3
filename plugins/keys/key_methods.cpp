/*
 * Drops stored host keys and creates Ed25519 key pairs on request. Key creation has two stages:
 * checkGenerateKeyArgs turns the call into a request or rejects it, and runGenerateKey does the
 * work and settles the call. Within that work, privateKeyTarget picks a free name under the keys
 * folder and claims it with an empty file, which generateKey then overwrites with the private key
 * before writing the .pub beside it. When a later write fails, the private file is removed again.
 */
#include "plugins/keys/key_methods.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/files.h"
#include "plugins/keys/ssh_keys.h"

namespace velnor::plugins {

namespace {

constexpr std::string_view kCommentCharacters = "@._+-";
constexpr std::size_t kCommentLimit = 64;

platform::Error fsError(const std::error_code& ec) { return platform::Error{ec.message(), ec.value()}; }
platform::Error errnoError(int err) { return platform::Error{platform::errnoText(err), err}; }

// Whether anything (a dangling link included) is at `path`; an error when that cannot be told.
platform::Result<bool> anythingAt(const std::filesystem::path& path) {
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(path, ec).type();
  // Tested before ec, because a missing path may set ec as well and is a normal answer here.
  if (type == std::filesystem::file_type::not_found) return false;
  if (ec) return fsError(ec);
  return true;
}

std::filesystem::path withSuffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  out += std::string(suffix);
  return out;
}

// Creates `path` as an empty 0600 file unless anything exists there. Returns 0 or the errno.
int claim(const std::filesystem::path& path) {
  // O_EXCL makes test and creation one step: if anything has taken the name, a symbolic link
  // included, the call fails with EEXIST.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

}  // namespace

void forgetHostKey(const bridge::Call& call, HostKeyStore* store) {
  const std::string host = call->getString("host", "");
  if (host.empty()) {
    call->reject("Host fehlt.");
    return;
  }
  const std::int64_t port = call->getInt("port").value_or(22);
  (store != nullptr ? *store : HostKeyStore::shared()).forget(host, port);
  call->resolve();
}

// On nullopt the call has already been rejected, so the caller must not answer it again. An empty
// passphrase counts as none.
std::optional<GenerateKeyRequest> checkGenerateKeyArgs(const bridge::Call& call) {
  if (call->getString("type", "ed25519") != "ed25519") {
    call->reject("Auf dem iPhone können nur Ed25519-Schlüssel erzeugt werden.");
    return std::nullopt;
  }
  if (const auto passphrase = call->getString("passphrase"); passphrase && !passphrase->empty()) {
    call->reject("Eine Passphrase für neue Schlüssel wird auf dem iPhone noch nicht unterstützt.");
    return std::nullopt;
  }
  return GenerateKeyRequest{cleanComment(call->getString("comment", "")), call->getString("savePath", "")};
}

std::string cleanComment(std::string_view comment) {
  std::string out;
  for (char c : comment) {
    // The limit counts characters kept, not read: "a b" becomes "ab" and uses 2 of 64. Dropping
    // spaces and line breaks keeps the comment one word on the public key's line.
    if (out.size() == kCommentLimit) break;
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || kCommentCharacters.find(c) != std::string_view::npos) out += c;
  }
  return out;
}

std::string keyFileName(std::string_view savePath) {
  std::string_view name;
  std::size_t start = 0;
  // Runs one past the end so that the last part is closed like the others. Empty parts are
  // skipped: "a/b/" gives "b", and "C:\keys\id" gives "id".
  for (std::size_t i = 0; i <= savePath.size(); ++i) {
    if (i == savePath.size() || savePath[i] == '/' || savePath[i] == '\\') {
      if (i > start) name = savePath.substr(start, i - start);
      start = i + 1;
    }
  }
  if (name.empty() || name == "." || name == "..") return "id_velnor";
  return std::string(name);
}

platform::Result<std::filesystem::path> privateKeyTarget(std::string_view savePath,
                                                         const std::filesystem::path& applicationSupport) {
  const std::string name = keyFileName(savePath);
  // A NUL would silently cut the name short at the system call.
  if (name.find('\0') != std::string::npos) return errnoError(EINVAL);
  const std::filesystem::path folder = applicationSupport / "keys";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fsError(ec);

  for (unsigned counter = 1;; ++counter) {
    // Tries "id", then "id-2", "id-3" and so on.
    const std::filesystem::path candidate = folder / (counter == 1 ? name : name + "-" + std::to_string(counter));
    const auto taken = anythingAt(candidate);
    if (!taken) return taken.error();
    const auto pubTaken = anythingAt(withSuffix(candidate, ".pub"));
    if (!pubTaken) return pubTaken.error();
    // An existing "id.pub" alone also rules out "id", since the pair needs both names.
    if (*taken || *pubTaken) continue;
    const int err = claim(candidate);
    if (err == 0) return candidate;
    // EEXIST means the name was taken between the look above and the claim, so the next number is
    // tried; other errors end the search.
    if (err != EEXIST) return errnoError(err);
  }
}

platform::Result<bridge::Object> generateKey(const GenerateKeyRequest& request, const platform::Container& container) {
  // Comes first, so a failed generation leaves neither folder nor file behind.
  auto pair = SshKeys::generateEd25519(request.comment);
  if (!pair) return pair.error();
  auto target = privateKeyTarget(request.savePath, container.applicationSupport());
  if (!target) return target.error();
  const std::filesystem::path& path = *target;

  if (auto written = platform::writeFileAtomically(path, pair->privateKey.span(), 0600); !written) {
    // Only the empty file that claimed the name is there; leave nothing behind.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return written.error();
  }
  // A key file and its .pub come as a pair: when the second cannot be had, the first goes.
  const auto dropPrivate = [&path] {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  };
  std::error_code ec;
  // Replaces the mode outright, so read and write for the owner are the only bits left.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  if (ec) {
    dropPrivate();
    return fsError(ec);
  }
  if (auto written = platform::writeFileAtomically(withSuffix(path, ".pub"), pair->publicKey + "\n", 0644); !written) {
    dropPrivate();
    return written.error();
  }
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // Both files are written by now, so a failure here only costs the absolute form and is not
  // reported.
  if (ec) absolute = path;
  bridge::Object result;
  result["privateKeyPath"] = absolute.string();
  result["publicKey"] = pair->publicKey;
  return result;
}

void runGenerateKey(const bridge::Call& call, const GenerateKeyRequest& request, const platform::Container& container) {
  auto result = generateKey(request, container);
  if (result) {
    call->resolve(std::move(result).value());
  } else {
    call->reject(result.error().message);
  }
}

}  // namespace velnor::plugins
