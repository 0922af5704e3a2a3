#pragma once
// Sequential writes of whole chunks with exactly one chunk in flight, where the owner thread
// sends the next chunk the moment the last reply of the one before is in: the round trip never
// waits for the writer to wake up, read more and hand it over.

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/result.h"

namespace velnor::ssh::sftp {

class File;

// Thread safety: one thread at a time (the writer); the chain's own sends run on the
// transport's owner thread. The File must outlive the chain. Beside the chunk in flight, at
// most one more waits in the chain, already in packets.
class WriteChain {
 public:
  explicit WriteChain(File& file);
  // Does not wait: replies still in flight are dropped and a waiting chunk is never sent.
  ~WriteChain();
  WriteChain(const WriteChain&) = delete;
  WriteChain& operator=(const WriteChain&) = delete;

  // Hands over `data` at `offset` in WRITE packets (writePacketLength each at most): sent at
  // once when nothing is in flight, else kept until the chunk in flight is confirmed. Blocks
  // only while a chunk waits already. Returns the first error seen so far (after it, nothing
  // more is sent).
  platform::Result<void> write(std::uint64_t offset, std::string_view data);
  // Waits until every chunk is confirmed; the first error of any packet, or a time-out when no
  // reply came for the client's time-out.
  platform::Result<void> flush();
  // Bytes whose WRITE the server confirmed.
  std::uint64_t confirmed() const;

 private:
  struct State;
  // Waits until `done` holds or an error is known.
  template <typename Done>
  platform::Result<void> waitFor(Done done);

  File& file_;
  std::shared_ptr<State> state_;
};

}  // namespace velnor::ssh::sftp
