/*
 * Forwards terminal bytes and size changes straight to the shell channel until finish() sets an
 * atomic flag.
 */
#include "plugins/ssh/input_queue.h"

#include "platform/ssh/channel.h"

namespace velnor::plugins {

InputQueue::InputQueue(std::shared_ptr<ssh::Channel> channel) : channel_(std::move(channel)) {}

void InputQueue::push(Op op) {
  // A push already past this check can still reach the channel after finish().
  if (finished_.load()) return;
  if (auto* data = std::get_if<DataOp>(&op)) {
    (void)channel_->write(std::move(data->bytes));
  } else {
    const auto& size = std::get<ResizeOp>(op);
    (void)channel_->changeSize(size.cols, size.rows, 0, 0);
  }
}

void InputQueue::finish() { finished_.store(true); }

bool InputQueue::finished() const { return finished_.load(); }

}  // namespace velnor::plugins
