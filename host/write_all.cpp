/*
 * Writes lists of buffers either until every byte is out or once without waiting. Since the system
 * may take only part of a list, advance() turns a byte count into the first unfinished entry and
 * trims it in place, so the next call continues there. writeAll() and sendAll() share one loop and
 * differ in the system call.
 */
#include "host/write_all.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velnor::host {

namespace {
// Linux takes at most 1024 entries per call, so longer lists go out in several rounds.
constexpr std::size_t kMaxIov = 512;

// Advances past `left` written bytes from iov[first]; returns the new first unwritten entry.
std::size_t advance(std::vector<iovec>& iov, std::size_t first, std::size_t left) {
  while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
  // Entries of 5, 1 and 4 bytes with 7 written stop at the third, which moves on by 1 and keeps 3.
  if (first < iov.size()) {
    iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
    iov[first].iov_len -= left;
  }
  return first;
}

template <class Write>
bool writeEvery(std::vector<iovec>& iov, Write write) {
  std::size_t first = 0;
  while (first < iov.size()) {
    const std::size_t count = std::min(kMaxIov, iov.size() - first);
    const ssize_t n = write(iov.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    first = advance(iov, first, static_cast<std::size_t>(n));
  }
  return true;
}
}  // namespace

bool writeAll(int fd, std::vector<iovec>& iov) {
  return writeEvery(iov, [fd](iovec* v, std::size_t count) { return ::writev(fd, v, static_cast<int>(count)); });
}

bool sendAll(int fd, std::vector<iovec>& iov) {
  return writeEvery(iov, [fd](iovec* v, std::size_t count) {
    msghdr message{};
    message.msg_iov = v;
    message.msg_iovlen = count;
    return ::sendmsg(fd, &message, MSG_NOSIGNAL);
  });
}

void skipBytes(std::vector<iovec>& iov, std::size_t bytes) {
  const std::size_t first = advance(iov, 0, bytes);
  iov.erase(iov.begin(), iov.begin() + static_cast<std::ptrdiff_t>(first));
}

std::optional<std::size_t> writeNow(int fd, const iovec* iov, std::size_t count) {
  for (;;) {
    // Offset -1 means the current file position, and RWF_NOWAIT turns a wait into EAGAIN, which is
    // returned as 0 below.
    const ssize_t n = ::pwritev2(fd, iov, static_cast<int>(std::min(count, kMaxIov)), -1, RWF_NOWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP || errno == EINVAL || errno == ESPIPE) return std::nullopt;
    return 0;
  }
}

std::size_t sendNow(int fd, const iovec* iov, std::size_t count) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(iov);
  message.msg_iovlen = std::min(count, kMaxIov);
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

}  // namespace velnor::host
