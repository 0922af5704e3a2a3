#include "plugins/ssh/shell_input.h"

#include "platform/ssh/channel.h"

namespace velnor::plugins {

namespace {
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
constexpr std::int64_t kEchoWaitNs = std::chrono::nanoseconds(ShellInput::kEchoWait).count();
}  // namespace

ShellInput::ShellInput(std::shared_ptr<ssh::Channel> channel) : channel_(std::move(channel)) {}

bool ShellInput::write(std::string bytes) {
  if (finished_.load()) return false;
  // A guess, not a promise: the worst a wrong one costs is an answer held for kEchoWait.
  const std::int64_t now = nowNs() | 1;  // never 0, which means none waits
  std::int64_t since = 0;
  if (!waitingSince_.compare_exchange_strong(since, now) && now - since > kEchoWaitNs) echoes_.store(false);
  (void)channel_->write(std::move(bytes));
  return echoes_.load();
}

void ShellInput::resize(int cols, int rows) {
  if (!finished_.load()) (void)channel_->changeSize(cols, rows, 0, 0);
}

void ShellInput::outputSeen() {
  const std::int64_t since = waitingSince_.exchange(0);
  if (since != 0) echoes_.store(nowNs() - since <= kEchoWaitNs);
}

}  // namespace velnor::plugins
