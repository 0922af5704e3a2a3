#pragma once
// The shell's input: terminal bytes and size changes, in order, from any producer.

#include <atomic>
#include <memory>
#include <string>
#include <variant>

namespace velnor::ssh {
class Channel;
}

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

// The producer end of a shell's input. Values go straight into the shell channel's own input
// queue, which never blocks, is unbounded and keeps their order: no pump thread stands between
// a keystroke and the connection's loop. Errors of the channel are ignored. Thread safety: any
// thread; the order is kept per producer thread. After finish() values are discarded.
class InputQueue {
 public:
  explicit InputQueue(std::shared_ptr<ssh::Channel> channel);
  void push(Op op);
  void finish();
  bool finished() const;

 private:
  const std::shared_ptr<ssh::Channel> channel_;
  std::atomic<bool> finished_{false};
};

}  // namespace velnor::plugins
