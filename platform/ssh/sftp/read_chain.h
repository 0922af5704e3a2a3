#pragma once
// Sequential reading with exactly one READ in flight, where the owner thread sends the request
// for the next bytes the moment a reply is in: the round trip never waits for the reader to
// wake up, take the bytes and ask again.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.h"
#include "platform/ssh/sftp/packet_reader.h"

namespace velnor::ssh::sftp {

class File;

// Thread safety: one thread at a time (the reader); the chain's own requests run on the
// transport's owner thread. The File must outlive the chain. Beside the request in flight, at
// most two replies wait for the reader (it is slower than the network only when its own writes
// stall); then the chain waits for it.
class ReadChain {
 public:
  // Reads from `offset` on in requests of `chunk` bytes (at most the client's maxReadLength).
  // The first request goes out at once.
  ReadChain(File& file, std::uint64_t offset = 0, std::uint32_t chunk = 32 * 1024);
  // Does not wait: a reply still in flight is dropped, and no request follows it.
  ~ReadChain();
  ReadChain(const ReadChain&) = delete;
  ReadChain& operator=(const ReadChain&) = delete;

  // The next bytes of the file in order (at most `chunk`); empty at end of file. After an
  // error the chain stays failed with it.
  platform::Result<std::string> next();
  // Offset of the next byte next() returns.
  std::uint64_t offset() const { return offset_; }

 private:
  struct State;
  // Sends the READ at `offset`; the caller has marked it in flight.
  static void sendRead(const std::shared_ptr<State>& s, std::uint64_t offset);
  // Owner thread: hands the reply over and, unless the reader is far behind, asks for the next
  // bytes right away.
  static void onReply(const std::shared_ptr<State>& s, platform::Result<ReplyBody> reply);

  File& file_;
  std::uint64_t offset_;
  bool eof_ = false;
  std::optional<platform::Error> failed_;
  std::shared_ptr<State> state_;
};

}  // namespace velnor::ssh::sftp
