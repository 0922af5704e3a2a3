// The host ending with work in flight: at the end of input or on SIGTERM it stops taking calls,
// lets running tasks finish (answering their calls), unloads and exits 0. Run repeatedly, and
// under TSan, as the fault was a race with the exit handlers.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bridge/json.h"
#include "tests/fixtures/host_process.h"
#include "tests/integration/host/host_harness.h"

namespace velnor::host::testing {
namespace {

namespace fs = std::filesystem;

std::string generateKeyCall(int id) {
  return R"({"type":"call","id":)" + std::to_string(id) +
         R"(,"plugin":"Ssh","method":"generateKey","options":{"savePath":"k)" + std::to_string(id) + R"("}})";
}

// The ids of the calls answered in `lines`; fails the test on a second answer to one id or
// on a frame that is not JSON.
std::set<std::int64_t> answeredIds(const std::vector<std::string>& lines) {
  std::set<std::int64_t> ids;
  for (const auto& line : lines) {
    const auto frame = bridge::json::parse(line).as_object();
    const auto type = frame.at("type").as_string();
    if (type != "resolve" && type != "reject") continue;
    EXPECT_EQ(type, "resolve") << line;
    EXPECT_TRUE(ids.insert(frame.at("id").as_int64()).second) << "answered twice: " << line;
  }
  return ids;
}

// Every private key has its .pub beside it and the other way round; returns how many pairs.
std::size_t keyPairs(const fs::path& dataDir) {
  const fs::path keys = dataDir / "Library" / "Application Support" / "keys";
  std::size_t pairs = 0;
  if (!fs::exists(keys)) return 0;
  for (const auto& entry : fs::directory_iterator(keys)) {
    const fs::path& p = entry.path();
    if (p.extension() == ".pub") {
      EXPECT_TRUE(fs::exists(fs::path(p).replace_extension())) << "a .pub without its key: " << p;
      continue;
    }
    EXPECT_TRUE(fs::exists(p.string() + ".pub")) << "a key without its .pub: " << p;
    EXPECT_GT(fs::file_size(p), 0u) << p;
    ++pairs;
  }
  return pairs;
}

std::vector<std::string> readAll(velnor::testing::HostProcess& host) {
  std::vector<std::string> lines;
  while (auto line = host.readLine(std::chrono::seconds(30))) lines.push_back(std::move(*line));
  EXPECT_TRUE(host.outputEnded()) << "the host's output did not end";
  return lines;
}

TEST(ShutdownTest, EndOfInputWithKeysBeingMadeAnswersThemAndExitsZero) {
  for (int run = 0; run < 8; ++run) {
    TempDir data;
    velnor::testing::HostProcess host({VELNOR_BINARY_DIR "/host/velnor", "--stdio", "--data-dir", data.path.string()});
    constexpr int kCalls = 4;
    std::string input;
    for (int id = 1; id <= kCalls; ++id) input += generateKeyCall(id) + "\n";
    // The calls and the end of input at once: the tasks are still running when input ends.
    ASSERT_TRUE(host.write(input));
    host.closeInput();
    const auto ids = answeredIds(readAll(host));
    EXPECT_EQ(host.wait(), 0) << "run " << run;
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls)) << "run " << run;
    EXPECT_EQ(keyPairs(data.path), static_cast<std::size_t>(kCalls)) << "run " << run;
  }
}

TEST(ShutdownTest, SigtermDuringStdioCallsAnswersWhatWasTakenAndExitsZero) {
  for (int run = 0; run < 6; ++run) {
    TempDir data;
    velnor::testing::HostProcess host({VELNOR_BINARY_DIR "/host/velnor", "--stdio", "--data-dir", data.path.string()});
    ASSERT_TRUE(host.readLine(std::chrono::seconds(20)).has_value());  // hello: the host is up
    std::string input;
    for (int id = 1; id <= 6; ++id) input += generateKeyCall(id) + "\n";
    ASSERT_TRUE(host.write(input));
    ::kill(host.pid(), SIGTERM);
    const auto ids = answeredIds(readAll(host));
    EXPECT_EQ(host.wait(), 0) << "run " << run;
    // Calls it took are answered and their keys are whole; calls after the signal are not taken.
    EXPECT_EQ(keyPairs(data.path), ids.size()) << "run " << run;
  }
}

TEST(ShutdownTest, SigtermWithPageCallsInFlightExitsZeroWithWholeKeyPairs) {
  for (int run = 0; run < 3; ++run) {
    TempDir data;
    velnor::testing::HostProcess host(
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): the binary's path is one literal, joined on purpose
        {VELNOR_BINARY_DIR "/host/velnor", "--port", "0", "--data-dir", data.path.string()});
    const auto line = host.readLine(std::chrono::seconds(20));
    ASSERT_TRUE(line.has_value());
    const auto portAt = line->find(':', line->find("127.0.0.1")) + 1;
    const auto port = static_cast<std::uint16_t>(std::stoi(line->substr(portAt)));
    const std::string token = line->substr(line->find("token=") + 6);
    auto page = WsClient::connect(port, "/bridge?token=" + token, "http://127.0.0.1:" + std::to_string(port));
    ASSERT_NE(page, nullptr);
    page->readJson();
    for (int id = 1; id <= 40; ++id) page->send(generateKeyCall(id));
    ::kill(host.pid(), SIGTERM);
    EXPECT_EQ(host.wait(), 0) << "run " << run;
    keyPairs(data.path);
  }
}

}  // namespace
}  // namespace velnor::host::testing
