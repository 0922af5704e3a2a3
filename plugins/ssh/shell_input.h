#pragma once
// The shell's input: terminal bytes and size changes from the page.

#include <atomic>
#include <memory>
#include <string>

namespace velnor::ssh {
class Channel;
}

namespace velnor::plugins {

// Hands input straight to the shell channel's own input queue, which never blocks, is
// unbounded and keeps the order: no pump thread stands between a keystroke and the
// connection's loop. Errors of the channel are ignored. Thread safety: any thread; the order is
// kept per calling thread. After finish() input is discarded.
class ShellInput {
 public:
  explicit ShellInput(std::shared_ptr<ssh::Channel> channel);
  void write(std::string bytes);
  void resize(int cols, int rows);
  void finish() { finished_.store(true); }

 private:
  const std::shared_ptr<ssh::Channel> channel_;
  std::atomic<bool> finished_{false};
};

}  // namespace velnor::plugins
