#pragma once
// Gathered writes to a blocking descriptor or socket.

#include <sys/uio.h>

#include <vector>

namespace velnor::host {

// Writes every byte of the iovecs (which it advances); false when the descriptor fails or the
// reader is gone.
bool writeAll(int fd, std::vector<iovec>& iov);
// The same on a socket, where a reader that is gone must not raise SIGPIPE.
bool sendAll(int fd, std::vector<iovec>& iov);

}  // namespace velnor::host
