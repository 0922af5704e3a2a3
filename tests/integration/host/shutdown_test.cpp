// The host ending with work in flight: at the end of input or on SIGTERM it stops taking calls,
// lets running tasks finish (answering their calls), unloads and exits 0. Run repeatedly, and
// under TSan, as the fault was a race with the exit handlers.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/json.h"
#include "bridge/plugin.h"
#include "tests/fixtures/host_process.h"
#include "tests/integration/host/host_harness.h"
#include "tests/unit/thread_state.h"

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

// A served host's page: the bridge opened at the address the host printed; none when it failed.
std::unique_ptr<WsClient> openPage(velnor::testing::HostProcess& host) {
  const auto line = host.readLine(std::chrono::seconds(20));
  if (!line || line->find("token=") == std::string::npos) return nullptr;
  const auto portAt = line->find(':', line->find("127.0.0.1")) + 1;
  const auto port = static_cast<std::uint16_t>(std::stoi(line->substr(portAt)));
  const std::string token = line->substr(line->find("token=") + 6);
  return WsClient::connect(port, "/bridge?token=" + token, "http://127.0.0.1:" + std::to_string(port));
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
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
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

// The fault: the pages' connections were cut before their scenes' running tasks had ended, so
// the answers of calls in flight never reached the page.
TEST(ShutdownTest, SigtermWithPageCallsInFlightAnswersEveryCallBeforeTheCloseFrame) {
  for (int run = 0; run < 3; ++run) {
    TempDir data;
    velnor::testing::HostProcess host(
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): the binary's path is one literal, joined on purpose
        {VELNOR_BINARY_DIR "/host/velnor", "--port", "0", "--data-dir", data.path.string()});
    auto page = openPage(host);
    ASSERT_NE(page, nullptr);
    page->readJson();
    constexpr int kCalls = 80;
    constexpr std::int64_t kMarker = 1000;
    for (int id = 1; id <= kCalls; ++id) page->send(generateKeyCall(id));
    // Calls are taken in order: once this cheap one is answered, every key call has been taken.
    page->send(R"({"type":"call","id":)" + std::to_string(kMarker) + R"(,"plugin":"AppInfo","method":"get"})");
    std::vector<std::string> frames;
    for (bool marked = false; !marked;) {
      frames.push_back(page->read());
      const auto frame = bridge::json::parse(frames.back()).as_object();
      marked = frame.contains("id") && frame.at("id") == kMarker;
      if (marked) frames.pop_back();
    }
    SCOPED_TRACE(::testing::Message() << "run " << run << ", " << answeredIds(frames).size()
                                      << " answered before the signal");
    ::kill(host.pid(), SIGTERM);
    boost::system::error_code end;
    for (;;) {
      try {
        frames.push_back(page->read());
      } catch (const boost::system::system_error& e) {
        end = e.code();
        break;
      }
    }
    EXPECT_EQ(end, boost::beast::websocket::error::closed) << end.message();
    EXPECT_EQ(page->stream().reason().code, boost::beast::websocket::close_code::going_away);
    EXPECT_EQ(host.wait(), 0);
    const auto ids = answeredIds(frames);
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
    EXPECT_EQ(keyPairs(data.path), static_cast<std::size_t>(kCalls));
  }
}

// A page that is there but never reads (so never answers the close frame) must not hold the exit.
TEST(ShutdownTest, SigtermWithAPageThatNeverReadsStillExitsZero) {
  TempDir data;
  velnor::testing::HostProcess host(
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): the binary's path is one literal, joined on purpose
      {VELNOR_BINARY_DIR "/host/velnor", "--port", "0", "--data-dir", data.path.string()});
  auto page = openPage(host);
  ASSERT_NE(page, nullptr);
  page->send(generateKeyCall(1));
  ::kill(host.pid(), SIGTERM);
  EXPECT_EQ(host.wait(), 0);
  // Read only now: the answer, then the close frame, all still there (the reply to the close
  // then fails: the host is gone by now).
  std::vector<std::string> frames;
  try {
    for (;;) frames.push_back(page->read());
  } catch (const boost::system::system_error&) {
  }
  EXPECT_EQ(page->stream().reason().code, boost::beast::websocket::close_code::going_away);
  EXPECT_LE(answeredIds(frames).size(), 1u);
  EXPECT_EQ(keyPairs(data.path), answeredIds(frames).size());
}

// The fault: a stop that came after a page's upgrade had been answered (101) but before the
// upgrade's handler ran dropped that handler, and the page was reset without its close frame.
// Pages keep opening while the server stops; every page that was answered must end with one.
TEST(ShutdownTest, StopAmidUpgradesEndsEveryAnsweredPageWithACloseFrame) {
  constexpr int kRounds = 10;
  constexpr int kOpeners = 6;
  for (int round = 0; round < kRounds; ++round) {
    bridge::Registry registry;
    TempDir data;
    AppDelegate app(registry, data.path, {});
    ASSERT_TRUE(app.didFinishLaunching().ok());
    ServerConfig config{0, fs::path(VELNOR_SOURCE_DIR) / "web"};
    config.closeWait = std::chrono::milliseconds(100);  // the pages read only after the stop
    HttpServer server(app, config);
    ASSERT_TRUE(server.start().ok());
    const std::uint16_t port = server.port();
    const std::string target = "/bridge?token=" + server.token();
    const std::string origin = server.origin();
    std::mutex mutex;  // guards answered
    std::condition_variable opened;
    int answered = 0;
    std::vector<std::vector<std::unique_ptr<WsClient>>> pages(kOpeners);
    std::vector<std::thread> openers;
    openers.reserve(kOpeners);
    for (int i = 0; i < kOpeners; ++i) {
      openers.emplace_back([&, i] {
        // Until the server refuses: the connection refused, reset or not answered 101.
        for (;;) {
          std::unique_ptr<WsClient> page;
          try {
            page = WsClient::connect(port, target, origin);
          } catch (const boost::system::system_error&) {
          }
          if (!page) return;
          pages[i].push_back(std::move(page));
          {
            std::lock_guard lock(mutex);
            ++answered;
          }
          opened.notify_all();
        }
      });
    }
    {
      // Stopping once pages are opening from every thread lands amid upgrades.
      std::unique_lock lock(mutex);
      EXPECT_TRUE(opened.wait_for(lock, std::chrono::seconds(20), [&] { return answered >= kOpeners; }));
    }
    server.stop();
    for (auto& t : openers) t.join();
    for (auto& mine : pages) {
      for (auto& page : mine) {
        // The reply to the close may fail: the server has shut the socket by now.
        std::string ended;
        try {
          for (;;) page->read();
        } catch (const boost::system::system_error& e) {
          ended = e.code().message();
        }
        EXPECT_EQ(page->stream().reason().code, boost::beast::websocket::close_code::going_away)
            << "round " << round << ": " << ended;
      }
    }
  }
}

std::atomic<pid_t> gFiller{0};  // the thread sending the fill's events
std::atomic<int> gSent{0};

// Sends events far beyond what the host holds for a page (64 MiB against 16 MiB) on the thread
// that handles the call: with a page that does not read, the scene's call waits in its sends.
class FillPlugin : public bridge::Plugin {
 public:
  explicit FillPlugin(bridge::PluginContext context) : Plugin(std::move(context)) {
    addMethod("fill", [this](const bridge::Call& call) {
      gFiller = static_cast<pid_t>(::gettid());
      const std::string data(std::size_t{1} << 20, 'f');
      for (int i = 0; i < 64; ++i) {
        notifyListeners("chunk", bridge::Object{{"data", data}});
        ++gSent;
      }
      call->resolve();
    });
  }
  std::string identifier() const override { return "FillPlugin"; }
  std::string jsName() const override { return "Fill"; }
};

// The fault it guards against: the orderly end waited for ever for a page that had stopped
// reading, while the page's scene could not unload with its call stuck in a send.
TEST(ShutdownTest, StopCutsOffAPageThatStoppedReadingOnceTheLimitHasPassed) {
  bridge::Registry registry;
  registry.add("FillPlugin", [](bridge::PluginContext c) { return std::make_shared<FillPlugin>(std::move(c)); });
  TempDir data;
  AppDelegate app(registry, data.path, {});
  ASSERT_TRUE(app.didFinishLaunching().ok());
  ServerConfig config{0, fs::path(VELNOR_SOURCE_DIR) / "web"};
  config.finishLimit = std::chrono::milliseconds(200);
  config.closeWait = std::chrono::milliseconds(200);
  HttpServer server(app, config);
  ASSERT_TRUE(server.start().ok());
  auto page = WsClient::connect(server.port(), "/bridge?token=" + server.token(), server.origin());
  ASSERT_NE(page, nullptr);
  page->send(R"({"type":"call","id":1,"plugin":"Fill","method":"fill"})");
  const int before = gSent;
  ASSERT_TRUE(velnor::testing::waitAsleep(gFiller, [&] { return gSent < 64; })) << "the fill never blocked";
  EXPECT_LT(before, 64);
  // Returns: past the limit the page is cut off, which lets the blocked sends go.
  server.stop();
  EXPECT_EQ(gSent, 64);
}

}  // namespace
}  // namespace velnor::host::testing
