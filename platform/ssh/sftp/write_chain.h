#pragma once
// Sequential writes of whole chunks, where the owner thread sends the next packets the moment
// replies make room: the round trip never waits for the writer to wake up, read more and hand
// it over. The SFTP client's one writer: uploads and File::write (all of its data as one chunk)
// write through it.
//
// Several WRITE packets in flight are a deliberate change from "one read or write
// outstanding": with one, every packet costs a full round trip, which on a link with latency
// leaves the pipe idle most of the time. Memory stays bounded per transfer, in one of two ways:
// - by chunks (the default): the chunk in flight and one more waiting, the next chunk sent once
//   the last reply of the one before is in;
// - by bytes (uploads, with the same bound as a download's READs, plugins/ssh/read_window.h):
//   every packet goes as soon as the window has room, across chunk boundaries, and the bytes
//   held (sent and unanswered, or waiting) stay within `heldBytes`. With one chunk in flight the
//   pipe emptied at every chunk's end, and 256 KiB a round trip is 13 MB/s on a 20 ms link.
// Either way no more packets are in flight than the client's maxWriteBytesInFlight.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace velnor::ssh::sftp {

class File;

// Thread safety: one thread at a time (the writer); the chain's own sends run on the
// transport's owner thread. The File must outlive the chain. By chunks, beside the chunk in
// flight at most one more waits in the chain, already in packets; by bytes, at most
// `heldBytes` (or one chunk, when a single chunk is larger).
class WriteChain {
 public:
  // Bytes of one WRITE at most (less when the server takes less). The server writes a packet
  // only once all of it is in; smaller ones let it write the first of a chunk while the rest
  // are still on their way (on loopback about 1.6x the rate of 255 KiB packets).
  static constexpr std::size_t kPacketLength = 64 * 1024;

  // `heldBytes` 0 bounds by chunks, else by bytes (see above).
  explicit WriteChain(File& file, std::size_t heldBytes = 0);
  // Does not wait: replies still in flight are dropped and a waiting chunk is never sent.
  ~WriteChain();
  WriteChain(const WriteChain&) = delete;
  WriteChain& operator=(const WriteChain&) = delete;

  // Hands over `data` at `offset` in WRITE packets (packetLength() each at most), sent as the
  // bound allows (by chunks: once the chunk in flight is confirmed). Blocks only while the
  // chain is full: by chunks, while a chunk waits already; by bytes, while `data` would take
  // the bytes held beyond `heldBytes`. Returns the first error seen so far (after it, nothing
  // more is sent).
  platform::Result<void> write(std::uint64_t offset, std::string_view data);
  // Waits until every chunk is confirmed; the first error of any packet, or a time-out when no
  // reply came for the client's time-out.
  platform::Result<void> flush();
  // Bytes whose WRITE the server confirmed.
  std::uint64_t confirmed() const;

  // Data bytes of one WRITE packet to `file`: kPacketLength, or less when the server takes less.
  static std::size_t packetLength(File& file);
  // The WRITE packet of request `id`, checked against the server's packet limit.
  static platform::Result<std::string> writePacket(File& file, std::uint32_t id, std::uint64_t offset,
                                                   std::string_view data);

 private:
  struct State;
  // Waits until `done` holds or an error is known.
  template <typename Done>
  platform::Result<void> waitFor(Done done);

  File& file_;
  std::shared_ptr<State> state_;
};

}  // namespace velnor::ssh::sftp
