#pragma once
// Gathered writes to a blocking descriptor or socket.

#include <sys/uio.h>

#include <cstddef>
#include <optional>
#include <vector>

namespace velnor::host {

// Writes every byte of the iovecs (which it advances); false when the descriptor fails or the
// reader is gone.
bool writeAll(int fd, std::vector<iovec>& iov);
// The same on a socket, where a reader that is gone must not raise SIGPIPE.
bool sendAll(int fd, std::vector<iovec>& iov);
// Drops the first `bytes` of the iovecs, as if written.
void skipBytes(std::vector<iovec>& iov, std::size_t bytes);

// One write that does not wait, even on a blocking descriptor: the bytes taken, 0 when the
// descriptor is full or failed (a blocking write meets the failure), none when this kind of
// descriptor cannot write without waiting.
std::optional<std::size_t> writeNow(int fd, const iovec* iov, std::size_t count);
// The same on a socket, without SIGPIPE.
std::size_t sendNow(int fd, const iovec* iov, std::size_t count);

}  // namespace velnor::host
