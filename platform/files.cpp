/*
 * Reads and writes local files through raw descriptors and turns failed system calls into Errors
 * that carry errno and its text. Whole-file writes go to a hidden sibling that is renamed over the
 * target, so a reader sees the old content or the new. The read and write loops start again after
 * a signal and carry on after a short transfer.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"
#include "platform/uuid.h"

namespace velnor::platform {

namespace {
Error sysError(int err) { return Error{errnoText(err), err}; }

Result<void> writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}
}  // namespace

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text;
}

Result<void> writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                 unsigned mode) {
  // A bare file name has an empty parent, which could not be opened for the folder sync below.
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
// GCC 12 at -O3 warns that the one-character literal and the string it is prepended to may
// overlap (GCC bug 105329); they are separate objects.
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
  // The temporary file shares the target's folder because rename cannot cross file systems; the
  // UUID keeps concurrent writers apart. For a/b.txt the name is a/.b.txt.UUID.tmp.
  const auto temp = folder / ("." + path.filename().string() + "." + newUuidString() + ".tmp");
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777));
  if (fd.get() < 0) return sysError(errno);
  // The umask must not widen or narrow what the caller asked for.
  if (::fchmod(fd.get(), mode & 07777) != 0 || !writeAll(fd.get(), bytes.data(), bytes.size()) ||
      ::fsync(fd.get()) != 0) {
    const int err = errno != 0 ? errno : EIO;
    ::unlink(temp.c_str());
    return sysError(err);
  }
  // Closed by hand because close can report a write error that a destructor would swallow;
  // release() keeps fd from closing it again.
  if (::close(fd.release()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return sysError(err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return sysError(err);
  }
  // Makes the rename itself survive a crash. The new content is already in place, so a failure
  // here is not reported.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

Result<void> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  return writeFileAtomically(
      path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), mode);
}

Result<std::string> readFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return sysError(errno);
  std::string out;
  char buf[65536];
  // Reads to the end rather than relying on a size, so files that report none, such as those in
  // /proc, work too.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<LocalFile> LocalFile::openForReading(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return sysError(errno);
  return LocalFile(std::move(fd));
}

// A symbolic link as the last part of the path makes open fail with ELOOP; links in earlier
// folders are still followed. An existing file keeps its permission bits, as mode counts only on
// creation.
Result<LocalFile> LocalFile::createNoFollow(const std::filesystem::path& path, unsigned mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode & 07777));
  if (!fd.valid()) return sysError(errno);
  return LocalFile(std::move(fd));
}

std::uint64_t LocalFile::size() const {
  struct stat info {};
  return ::fstat(fd_.get(), &info) == 0 && info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

Result<std::size_t> LocalFile::readUpTo(std::span<char> buffer) {
  std::size_t got = 0;
  // read may stop short, so it is repeated; a failure part-way returns the error and not the count
  // so far.
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd_.get(), buffer.data() + got, buffer.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<void> LocalFile::writeAll(std::string_view bytes) {
  // Qualified, as the bare name would find this member function.
  return platform::writeAll(fd_.get(),
                            reinterpret_cast<const std::uint8_t*>(bytes.data()),  // NOLINT(*-reinterpret-cast)
                            bytes.size());
}

void excludeFromBackup(const std::filesystem::path& path) {
  const char value[] = "1";
  ::setxattr(path.c_str(), "user.velnor.exclude-from-backup", value, 1, 0);
}

}  // namespace velnor::platform
