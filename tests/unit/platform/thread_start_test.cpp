#include "platform/thread_start.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velnor::platform {
namespace {

struct EscapeCase {
  const char* name;
  std::function<void()> body;
  std::optional<std::string> heard;  // what onEscape is told; none: the body returned
};

std::vector<EscapeCase> escapeCases() {
  return {
      {"returns", [] {}, std::nullopt},
      {"standard exception", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {"exception without text", [] { throw std::runtime_error(""); }, "unknown exception"},
      {"anything else", [] { throw 42; }, "unknown exception"},
  };
}

// A thread whose body throws ends by itself, under its name; the process (this test) carries on.
TEST(StartThread, ABodyThatThrowsEndsOnlyItsThreadAndIsHeard) {
  for (const auto& c : escapeCases()) {
    std::string name;
    std::optional<std::string> heard;
    std::thread thread = startThread(
        "velnor-test-a-long-name",
        [&] {
          char buffer[16] = {};
          pthread_getname_np(pthread_self(), buffer, sizeof buffer);
          name = buffer;
          c.body();
        },
        [&](std::string_view what) { heard = std::string(what); });
    thread.join();
    EXPECT_EQ(name, "velnor-test-a-l") << c.name;  // cut to what Linux keeps
    EXPECT_EQ(heard, c.heard) << c.name;
  }
}

TEST(StartThread, WithoutAHandlerAThrowIsDropped) {
  bool ran = false;
  std::thread thread = startThread("velnor-test", [&] {
    ran = true;
    throw std::runtime_error("dropped");
  });
  thread.join();
  EXPECT_TRUE(ran);
}

TEST(RunGuarded, SaysWhetherTheWorkReturnedAndDropsWhatTheHandlerThrows) {
  for (const auto& c : escapeCases()) {
    int handled = 0;
    const bool returned = runGuarded(c.body, [&](std::string_view) {
      ++handled;
      throw std::logic_error("the handler fails too");
    });
    EXPECT_EQ(returned, !c.heard.has_value()) << c.name;
    EXPECT_EQ(handled, c.heard ? 1 : 0) << c.name;
  }
  EXPECT_FALSE(runGuarded([] { throw 1; }));
}

}  // namespace
}  // namespace velnor::platform
