// URLs opened while the real host runs (`velnor URL` beside it): they reach pages after their
// start, as valid text, also on a stdio host; refused ones fail their sender.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/url_handoff.h"
#include "tests/integration/host/served_host.h"

namespace velnor::host::testing {
namespace {

// Frames of other types give an empty string, which equals none of the event names the tests look
// for. Every frame passed in must have a "type", since at() throws without it.
std::string sceneEvent(const bridge::Object& frame) {
  if (frame.at("type") != "scene") return "";
  return std::string(frame.at("event").as_string());
}

// Drops the frames before the next openUrl, so a caller sees URLs in the order they reach the
// page.
bridge::Object nextOpenUrl(WsClient& page) {
  return page.readUntil([](const bridge::Object& f) { return sceneEvent(f) == "openUrl"; });
}

TEST(OpenedUrlTest, AUrlThatIsNotUtf8ReachesThePageAsValidText) {
  TempDir data;
  ServedHost host(data.path);
  auto page = host.openPage();
  // The start has to be read first: a URL opened after it comes as an openUrl event of its own.
  page->readUntil([](const bridge::Object& f) { return sceneEvent(f) == "willConnect"; });
  // The bytes FF and FE occur nowhere in valid UTF-8. Each is replaced by U+FFFD, which is EF BF
  // BD, so two bad bytes become two replacement characters. The sender still succeeds.
  EXPECT_EQ(runVelnor({"--data-dir", data.path.string(), "ssh://\xff\xfe@x"}), 0);
  // A text frame that is not UTF-8 fails the client's read.
  EXPECT_EQ(nextOpenUrl(*page).at("url"), "ssh://\xEF\xBF\xBD\xEF\xBF\xBD@x");
}

TEST(OpenedUrlTest, ARefusedUrlFailsItsSenderAndNeverReachesThePage) {
  TempDir data;
  ServedHost host(data.path);
  auto page = host.openPage();
  page->readUntil([](const bridge::Object& f) { return sceneEvent(f) == "willConnect"; });
  // One URL holds a control character, the other is 9006 bytes long.
  for (const std::string& url : {std::string("ssh://a\tb"), "ssh://" + std::string(9000, 'x')}) {
    EXPECT_EQ(runVelnor({"--data-dir", data.path.string(), url}), 1) << url.substr(0, 20);
  }
  // The good URL is sent last. Had a refused one been delivered, nextOpenUrl would return that one
  // first and the comparison would fail.
  EXPECT_EQ(runVelnor({"--data-dir", data.path.string(), "ssh://good"}), 0);
  EXPECT_EQ(nextOpenUrl(*page).at("url"), "ssh://good");
}

TEST(OpenedUrlTest, PagesHearOpenedUrlsOnlyAfterTheirHelloAndStart) {
  TempDir data;
  ServedHost host(data.path);
  std::atomic<bool> done{false};
  // Hands over URLs without a pause while pages connect, so that some arrive between a page's
  // connection and its start. Single results do not matter here and are dropped.
  std::thread sender([&] {
    while (!done) (void)handOffUrls(handoffSocketPath(data.path), {"ssh://meanwhile"});
  });
  // Many rounds, because whether a URL falls into the short gap before the start is a matter of
  // timing.
  for (int round = 0; round < 40; ++round) {
    auto page = host.openPage();
    std::vector<std::string> order;
    while (order.size() < 3) {
      const auto frame = page->readFrame();
      const std::string type(frame.at("type").as_string());
      // Plugin events may come in between and are not part of the order being checked.
      if (type == "event") continue;
      order.push_back(type == "scene" ? sceneEvent(frame) : type);
    }
    EXPECT_EQ(order[0], "hello") << "round " << round;
    EXPECT_EQ(order[1], "willConnect") << "round " << round;
  }
  done = true;
  sender.join();
}

TEST(OpenedUrlTest, AStdioHostTakesUrlsOpenedLater) {
  TempDir data;
  velnor::testing::HostProcess stdio({velnorBinary(), "--stdio", "--data-dir", data.path.string()});
  // A timeout or the end of output turns into an empty object, so the loop below stops at its
  // assertion instead of waiting for ever.
  const auto frame = [&] { return bridge::json::parse(stdio.readLine(std::chrono::seconds(20)).value_or("{}")); };
  ASSERT_EQ(frame().as_object().at("type"), "hello");
  // The second velnor hands its URL over instead of starting a host of its own.
  EXPECT_EQ(runVelnor({"--data-dir", data.path.string(), "--no-browser", "ssh://later@host"}), 0);
  for (;;) {
    auto next = frame();
    ASSERT_TRUE(next.is_object() && next.as_object().contains("type")) << "no openUrl came";
    const auto& object = next.as_object();
    if (object.at("type") == "scene" && object.at("event") == "openUrl") {
      EXPECT_EQ(object.at("url"), "ssh://later@host");
      break;
    }
  }
  // The end of its input is what makes a stdio host quit, here with status 0.
  stdio.closeInput();
  EXPECT_EQ(stdio.wait(), 0);
}

}  // namespace
}  // namespace velnor::host::testing
