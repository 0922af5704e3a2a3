#pragma once
// The shell's input queue: terminal bytes and size changes, in order, from any producer.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace velnor::plugins {

struct DataOp {
  std::string bytes;
  bool operator==(const DataOp&) const = default;
};
struct ResizeOp {
  int cols = 0;
  int rows = 0;
  bool operator==(const ResizeOp&) const = default;
};
using Op = std::variant<DataOp, ResizeOp>;

// Unbounded FIFO with one consumer. Thread safety: any thread. push never blocks; after
// finish() pushed values are discarded and next() returns none once the queue is drained.
class InputQueue {
 public:
  void push(Op op);
  void finish();
  bool finished() const;
  // Waits for the next value; none when finished and empty.
  std::optional<Op> next();

 private:
  mutable std::mutex mutex_;  // guards ops_, finished_
  std::condition_variable ready_;
  std::deque<Op> ops_;
  bool finished_ = false;
};

}  // namespace velnor::plugins
