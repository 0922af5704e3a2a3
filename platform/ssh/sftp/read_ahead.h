#pragma once
// Sequential reading with several READ requests in flight ahead of the reader.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace velnor::ssh::sftp {

class File;

// Thread safety: one thread at a time. The File must outlive the reader.
class ReadAhead {
 public:
  // Reads from `offset` on in requests of `chunk` bytes (at most the client's maxReadLength),
  // keeping `depth` of them in flight.
  ReadAhead(File& file, std::uint64_t offset = 0, std::uint32_t chunk = 32 * 1024, unsigned depth = 16);
  // Does not wait: replies still in flight are dropped.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next bytes of the file in order (at most `chunk`); empty at end of file. After an
  // error the reader stays failed with it.
  platform::Result<std::string> next();
  // Offset of the next byte next() returns.
  std::uint64_t offset() const { return offset_; }

 private:
  struct Slot;
  struct Shared;
  // Queues READ requests for the slots that have none yet, in one hand-over.
  void issue(const std::vector<std::shared_ptr<Slot>>& slots);

  File& file_;
  std::uint32_t chunk_;
  unsigned depth_;
  std::uint64_t offset_;       // next byte handed to the reader
  std::uint64_t nextRequest_;  // offset of the next new request
  bool eof_ = false;
  std::shared_ptr<Shared> shared_;
  std::deque<std::shared_ptr<Slot>> slots_;  // in file order
  std::optional<platform::Error> failed_;
};

}  // namespace velnor::ssh::sftp
