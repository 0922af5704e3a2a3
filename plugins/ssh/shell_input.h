#pragma once
// The shell's input: terminal bytes and size changes from the page.

#include <atomic>
#include <chrono>
#include <cstdint>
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
  // Output that follows input within this is taken for its echo.
  static constexpr std::chrono::microseconds kEchoWait{2000};

  explicit ShellInput(std::shared_ptr<ssh::Channel> channel);
  // True when the shell's output is expected within kEchoWait: the last input's came that soon
  // and none is overdue now.
  bool write(std::string bytes);
  void resize(int cols, int rows);
  void finish() { finished_.store(true); }
  // The shell printed something (called for each chunk of output).
  void outputSeen();

 private:
  const std::shared_ptr<ssh::Channel> channel_;
  std::atomic<bool> finished_{false};
  // Steady-clock nanoseconds of the oldest input no output has followed yet; 0: none waits.
  std::atomic<std::int64_t> waitingSince_{0};
  std::atomic<bool> echoes_{false};  // the last output came within kEchoWait of its input
};

}  // namespace velnor::plugins
