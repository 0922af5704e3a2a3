#include "plugins/ssh/shell_input.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/ssh/channel.h"

namespace velnor::plugins {
namespace {

// Whether a key's answer may wait for its echo: only after an echo that came in time, never while
// an earlier key's echo is overdue, and never once the input has finished. Every key still goes.
TEST(ShellInput, ExpectsAnEchoOnlyAfterOneCameInTime) {
  auto channel = std::make_shared<ssh::Channel>(ssh::Channel::Hooks{});
  ShellInput input(channel);
  EXPECT_FALSE(input.write("a")) << "nothing known yet";
  input.outputSeen();
  EXPECT_TRUE(input.write("b"));
  input.outputSeen();
  input.outputSeen();  // output nobody typed for changes nothing
  EXPECT_TRUE(input.write("c"));
  // No output for "c" within the wait: the echo is off (a password, say).
  std::this_thread::sleep_for(ShellInput::kEchoWait + std::chrono::milliseconds(1));
  EXPECT_FALSE(input.write("d"));
  // An echo that comes too late does not count either.
  input.outputSeen();
  EXPECT_FALSE(input.write("e"));
  input.outputSeen();
  EXPECT_TRUE(input.write("f"));
  input.finish();
  EXPECT_FALSE(input.write("g"));
  std::string typed;
  for (const auto& in : channel->takeInput()) typed += std::get<std::string>(in);
  EXPECT_EQ(typed, "abcdef");
}

}  // namespace
}  // namespace velnor::plugins
