#include "host/write_all.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velnor::host {

namespace {
constexpr std::size_t kMaxIov = 512;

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
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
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

}  // namespace velnor::host
