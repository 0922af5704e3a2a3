#pragma once
// Pipelined writes into one open file: WRITE packets go out without waiting for each reply,
// up to the client's window of packets in flight.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace velnor::ssh::sftp {

class File;

// Data bytes of one WRITE packet to `file`: kPacketLength, or less when the server takes less.
std::size_t writePacketLength(File& file);
// The WRITE packet of request `id`, checked against the server's packet limit.
platform::Result<std::string> writePacket(File& file, std::uint32_t id, std::uint64_t offset, std::string_view data);

// Thread safety: one thread at a time. The File must outlive the pipeline.
class WritePipeline {
 public:
  // Bytes of one WRITE at most (less when the server takes less). The server writes a packet
  // only once all of it is in; smaller ones let it write the first of a chunk while the rest
  // are still on their way (on loopback about 1.6x the rate of 255 KiB packets).
  static constexpr std::size_t kPacketLength = 64 * 1024;
  // `window` packets in flight at most; 0 takes as many as the client's
  // maxWriteBytesInFlight allows.
  explicit WritePipeline(File& file, unsigned window = 0);
  // Does not wait: replies still in flight are dropped.
  ~WritePipeline();
  WritePipeline(const WritePipeline&) = delete;
  WritePipeline& operator=(const WritePipeline&) = delete;

  // Queues `data` at `offset` in packets of at most kPacketLength. Blocks only
  // while the window is full. Returns the first error seen so far (after it, nothing more is
  // sent).
  platform::Result<void> write(std::uint64_t offset, std::string_view data);
  // Waits for every reply; the first error of any packet, or a time-out when no reply came
  // for the client's time-out.
  platform::Result<void> flush();
  // Bytes whose WRITE the server confirmed.
  std::uint64_t confirmed() const;

 private:
  struct State;
  platform::Result<void> waitUntil(unsigned maxInFlight);

  File& file_;
  std::size_t packetLength_;
  unsigned window_;
  std::shared_ptr<State> state_;
};

}  // namespace velnor::ssh::sftp
