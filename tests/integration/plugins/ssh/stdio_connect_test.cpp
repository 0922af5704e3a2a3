// The SSH plugin through the real host: `velnor --stdio`, one JSON frame per line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "tests/fixtures/host_process.h"
#include "tests/fixtures/ssh_servers.h"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// A null pointer gives false, so the result of if_contains can be passed in directly. A value that
// is not a string also gives false instead of throwing.
bool is(const json::value* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_string() == text;
}

// A data folder of its own, removed with everything in it.
struct DataDir {
  DataDir() { std::filesystem::create_directories(path); }
  ~DataDir() {
    // The error_code overload reports a failed removal through ec instead of throwing, which a
    // destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  // The process id keeps test processes that run side by side apart. Within one process the path
  // is the same for each instance, so two must not be alive at once: the first to go would delete
  // the other's folder.
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("velnor-ssh-stdio-" + std::to_string(getpid()));
};

// The host as a child process, speaking frames on its standard input and output.
class StdioHost {
 public:
  // A failed start is swallowed here and leaves process_ null. SetUp checks running() so that the
  // failure shows up as a failed assertion before anything dereferences the pointer.
  StdioHost() {
    try {
      process_ = std::make_unique<velnor::testing::HostProcess>(std::vector<std::string>{
          std::string(VELNOR_BINARY_DIR) + "/host/velnor", "--stdio", "--data-dir", data_.path.string()});
    } catch (const std::exception&) {
    }
  }
  bool running() const { return process_ != nullptr; }

  // ASSERT_TRUE needs a void function and returns only from send, so a failed write marks the test
  // as failed but the caller carries on.
  void send(const json::object& frame) { ASSERT_TRUE(process_->writeLine(json::serialize(frame))); }
  // Only sends the frame. The id is chosen by the test and comes back in the reply, where
  // answer(id) looks for it.
  void call(int id, std::string_view method, json::object options) {
    send(json::object{{"type", "call"}, {"id", id}, {"plugin", "Ssh"}, {"method", method}, {"options", options}});
  }
  // The next frame for which `match` holds (earlier frames are kept for later calls).
  std::optional<json::object> await(const std::function<bool(const json::object&)>& match,
                                    std::chrono::milliseconds limit = 5s) {
    // One deadline covers the whole wait, so a stream of frames that don't match cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Kept frames are searched oldest first and before anything is read. A frame that arrived
      // while the test was waiting for another one is therefore still found, and frames of the
      // same kind are handed out in order of arrival.
      for (auto it = frames_.begin(); it != frames_.end(); ++it) {
        if (match(*it)) {
          // Copied before the erase, which invalidates the iterator. Erasing makes each frame
          // count once, so asking for the next status never returns the same one again.
          auto frame = *it;
          frames_.erase(it);
          return frame;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Checked after the search, so a frame that is already kept is returned even when the time
      // is used up.
      if (left.count() <= 0) return std::nullopt;
      auto line = process_->readLine(left);
      if (!line) return std::nullopt;
      frames_.push_back(json::parse(*line).as_object());
    }
  }
  // Accepts a rejection as well as a success, so a refused call is seen at once and not as a
  // timeout. Callers that care which one it was must check "type".
  std::optional<json::object> answer(int id) {
    return await([id](const json::object& f) {
      const auto* type = f.if_contains("type");
      return (is(type, "resolve") || is(type, "reject")) && f.at("id") == id;
    });
  }
  // An empty sessionId turns the session filter off. The network event needs this, as its data
  // holds only "available" and "changed".
  std::optional<json::object> event(std::string_view name, std::string_view sessionId = "",
                                    std::chrono::milliseconds limit = 5s) {
    return await(
        [&](const json::object& f) {
          if (!is(f.if_contains("type"), "event") || !is(f.if_contains("event"), name)) return false;
          if (sessionId.empty()) return true;
          return is(f.at("data").as_object().if_contains("sessionId"), sessionId);
        },
        limit);
  }

 private:
  // Members are destroyed in reverse order, so the process object goes first and the folder is
  // removed after it. The constructor also needs the path ready when it builds the command line.
  DataDir data_;  // before the process, which runs in it
  std::unique_ptr<velnor::testing::HostProcess> process_;
  std::vector<json::object> frames_;
};

class SshStdioTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can rely on a running
  // host and a received hello frame.
  void SetUp() override {
    ASSERT_TRUE(host_.running());
    auto hello = host_.await([](const json::object& f) { return f.at("type") == "hello"; });
    ASSERT_TRUE(hello);
    hello_ = *hello;
  }
  StdioHost host_;
  json::object hello_;
};

TEST_F(SshStdioTest, HelloListsTheSshPluginWithItsTable) {
  const json::value* ssh = nullptr;
  for (const auto& plugin : hello_.at("plugins").as_array()) {
    // Points into hello_, which the fixture keeps alive for the whole test.
    if (plugin.at("jsName") == "Ssh") ssh = &plugin;
  }
  ASSERT_NE(ssh, nullptr);
  EXPECT_EQ(ssh->at("identifier"), "SshPlugin");
  // Comparing the serialized text pins the order of the methods as well as their names.
  EXPECT_EQ(json::serialize(ssh->at("methods")),
            R"(["connect","write","resize","disconnect","answerKeyboardInteractive","answerPassphrase","probe",)"
            R"("cancelConnect","forgetHostKey","sftpList","sftpMkdir","sftpReadFile","sftpWriteFile","exec",)"
            R"("sftpRename","sftpDelete","sftpUpload","sftpDownload","sftpCancel","generateKey"])");
}

TEST_F(SshStdioTest, ConnectAnswersWithTheSessionIdAndAFirstStatus) {
  // No sessionId is passed, so the host has to make one up. Whether anything listens on port 22
  // depends on the machine, which is why the final state below is only required to differ from
  // "connecting".
  host_.call(1, "connect", json::object{{"host", "127.0.0.1"}, {"port", 22}, {"username", "nobody"}});
  auto answer = host_.answer(1);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->at("type"), "resolve") << json::serialize(*answer);
  const std::string id(answer->at("data").at("sessionId").as_string());
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"))) << id;

  auto status = host_.event("status", id);
  ASSERT_TRUE(status);
  EXPECT_EQ(json::serialize(status->at("data")),
            R"({"sessionId":")" + id + R"(","state":"connecting","code":"connecting"})");
  // Exactly one final status follows.
  auto last = host_.event("status", id);
  ASSERT_TRUE(last);
  EXPECT_NE(last->at("data").at("state"), "connecting");
  EXPECT_FALSE(host_.event("status", id, 200ms));

  // With an attempt number the first status carries the code "reconnecting" and repeats the
  // number, here 3. The given session id is used unchanged.
  host_.call(2, "connect", json::object{{"sessionId", "mine"}, {"attempt", 3}});
  auto named = host_.answer(2);
  ASSERT_TRUE(named);
  EXPECT_EQ(json::serialize(named->at("data")), R"({"sessionId":"mine"})");
  auto reconnect = host_.event("status", "mine");
  ASSERT_TRUE(reconnect);
  EXPECT_EQ(json::serialize(reconnect->at("data")),
            R"({"sessionId":"mine","state":"connecting","code":"reconnecting","attempt":3})");
}

TEST_F(SshStdioTest, BadCallsGetClearAnswers) {
  // The jump value is a plain string here, and the call must be rejected with a message.
  host_.call(1, "connect", json::object{{"sessionId", "j"}, {"jump", "bastion"}});
  auto rejected = host_.answer(1);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(json::serialize(*rejected), R"({"type":"reject","id":1,"message":"Ungültige Jump-Host-Angaben."})");

  // Disconnecting a session that was never opened still resolves, with empty data.
  host_.call(2, "disconnect", json::object{{"sessionId", "nobody"}});
  auto resolved = host_.answer(2);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(json::serialize(*resolved), R"({"type":"resolve","id":2,"data":{}})");

  // Each option has a wrong type or range: an array as id, text as cols, a negative rows. The call
  // must still resolve.
  host_.call(3, "resize", json::object{{"sessionId", json::array{1}}, {"cols", "wide"}, {"rows", -4}});
  auto resized = host_.answer(3);
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->at("type"), "resolve");
  // A status sent at any time since the first call would be among the kept frames or arrive within
  // the 200 ms.
  EXPECT_FALSE(host_.event("status", "j", 200ms));  // the rejected connect started nothing
}

TEST_F(SshStdioTest, LoadStartsTheNetworkMonitor) {
  // No call comes before this; the event must arrive without being asked for.
  auto network = host_.event("network");
  ASSERT_TRUE(network);
  const auto& data = network->at("data").as_object();
  EXPECT_EQ(data.size(), 2u);
  EXPECT_TRUE(data.at("available").is_bool());
  EXPECT_EQ(data.at("changed"), false);  // the first update never counts as a change
}

// A real interactive terminal through the host: login, output, input, resize, exit.
TEST_F(SshStdioTest, ARealTerminalThroughTheHost) {
  if (auto why = velnor::testing::serversUnavailable()) GTEST_SKIP() << *why;
  velnor::testing::SshdServer sshd;
  const auto& account = velnor::testing::testAccount();
  host_.call(1, "connect",
             json::object{{"sessionId", "term"},
                          {"host", "127.0.0.1"},
                          {"port", sshd.port()},
                          {"username", account.user},
                          {"password", account.password},
                          {"cols", 90},
                          {"rows", 20}});
  ASSERT_TRUE(host_.answer(1));
  std::string output;
  // Reads terminal output of the session until `needle` shows up.
  const auto await = [&](const std::string& needle) {
    while (output.find(needle) == std::string::npos) {
      auto data = host_.event("termData", "term", 10s);
      if (!data) return false;
      auto bytes = velnor::platform::base64DecodeStrict(data->at("data").at("data").as_string());
      if (!bytes) return false;
      output.append(bytes->begin(), bytes->end());
    }
    return true;
  };
  auto connecting = host_.event("status", "term", 10s);
  ASSERT_TRUE(connecting);
  auto ready = host_.event("status", "term", 10s);
  ASSERT_TRUE(ready);
  ASSERT_EQ(json::serialize(ready->at("data")), R"({"sessionId":"term","state":"ready"})");
  // The terminal may echo the typed line, so the needle must not occur in it: "42X" appears only
  // once the shell has worked out 6*7. stty prints rows before columns, so cols 90 and rows 20
  // read "20 90".
  host_.call(2, "write", json::object{{"sessionId", "term"}, {"data", "stty size; echo $((6*7))X\n"}});
  EXPECT_TRUE(await("20 90"));
  EXPECT_TRUE(await("42X"));
  // The reply is not awaited, so the next check relies on the host handling the resize before the
  // write that follows it.
  host_.call(3, "resize", json::object{{"sessionId", "term"}, {"cols", 132}, {"rows", 43}});
  host_.call(4, "write", json::object{{"sessionId", "term"}, {"data", "stty size\n"}});
  EXPECT_TRUE(await("43 132"));
  host_.call(5, "write", json::object{{"sessionId", "term"}, {"data", "exit\n"}});
  // The connecting and ready statuses were taken out above, so the next one is the end of the
  // session.
  auto last = host_.event("status", "term", 10s);
  ASSERT_TRUE(last);
  EXPECT_EQ(json::serialize(last->at("data")), R"({"sessionId":"term","state":"disconnected","code":"session-ended"})");
}

}  // namespace
