#include "plugins/ssh/shell_input.h"

#include "platform/ssh/channel.h"

namespace velnor::plugins {

ShellInput::ShellInput(std::shared_ptr<ssh::Channel> channel) : channel_(std::move(channel)) {}

void ShellInput::write(std::string bytes) {
  if (!finished_.load()) (void)channel_->write(std::move(bytes));
}

void ShellInput::resize(int cols, int rows) {
  if (!finished_.load()) (void)channel_->changeSize(cols, rows, 0, 0);
}

}  // namespace velnor::plugins
