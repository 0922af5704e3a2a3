#pragma once
// Sequential reading with a window of READs in flight, where the owner thread sends the next
// request the moment a reply is in: the round trip never waits for the reader to wake up, take
// the bytes and ask again. The SFTP client's one reader: downloads read through it with a
// window that grows with the link (plugins/ssh/read_window.h).
//
// Several requests in flight are a deliberate change from "one read or write outstanding":
// with one, every chunk costs a full round trip, which on a link with latency (a real network,
// a jump host) leaves the pipe idle most of the time. Memory stays bounded per transfer: at
// most window + 1 chunks are in flight or waiting for the reader, whatever the reader's pace.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.h"
#include "platform/ssh/sftp/packet_reader.h"

namespace velnor::ssh::sftp {

class File;

// Thread safety: one thread at a time (the reader); the chain's own requests run on the
// transport's owner thread. The File must outlive the chain.
class ReadChain {
 public:
  // Reads from `offset` on in requests of `chunk` bytes (at most the client's maxReadLength),
  // keeping up to `window` of them in flight (at least 1). The first requests go out at once.
  ReadChain(File& file, std::uint64_t offset = 0, std::uint32_t chunk = 32 * 1024, unsigned window = 1);
  // Does not wait: replies still in flight are dropped, and no request follows them.
  ~ReadChain();
  ReadChain(const ReadChain&) = delete;
  ReadChain& operator=(const ReadChain&) = delete;

  // The next bytes of the file in order (at most `chunk`); empty at end of file. After an
  // error the chain stays failed with it. Replies may come in any order and short.
  platform::Result<std::string> next();
  // Offset of the next byte next() returns.
  std::uint64_t offset() const { return offset_; }
  // Whether the last next() had to wait for its reply: the window was too small for the link.
  bool lastWaited() const { return lastWaited_; }
  // Requests in flight from now on (at least 1); a larger window is filled at once, a smaller
  // one as replies come in.
  void setWindow(unsigned window);

 private:
  struct Slot;
  struct State;

  File& file_;
  std::uint64_t offset_;
  bool eof_ = false;
  bool lastWaited_ = false;
  std::optional<platform::Error> failed_;
  std::shared_ptr<State> state_;
};

}  // namespace velnor::ssh::sftp
