// `velnor --stdio` as a separate process: one scene on its standard input and output.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/json.h"
#include "tests/fixtures/host_process.h"
#include "tests/integration/host/host_harness.h"

namespace velnor::host::testing {
namespace {

// The host binary over pipes, in its own data folder; failures of the pipes fail the test.
class StdioHost {
 public:
  explicit StdioHost(const std::vector<std::string>& extraArgs = {}) : process_(arguments(extraArgs)) {}

  void write(std::string_view bytes) {
    if (!process_.write(bytes)) throw std::runtime_error("write to host failed");
  }
  void writeLine(std::string_view frame) {
    if (!process_.writeLine(frame)) throw std::runtime_error("write to host failed");
  }
  void closeInput() { process_.closeInput(); }

  // The next line of output; empty when the output ended. Fails the test after 20 s.
  std::string readLine() {
    auto line = process_.readLine(std::chrono::seconds(20));
    if (!line && !process_.outputEnded()) throw std::runtime_error("no output from host");
    return line.value_or("");
  }
  // The next frame that is not a plugin event (plugins may send those on their own, such as
  // the SSH plugin's network state).
  bridge::Object readJson() {
    for (;;) {
      auto value = bridge::json::parse(readLine());
      if (value.as_object().at("type") != "event") return std::move(value.as_object());
    }
  }
  // The exit status after the input ended.
  int wait() { return process_.wait(); }

 private:
  std::vector<std::string> arguments(const std::vector<std::string>& extraArgs) {
    std::vector<std::string> args{VELNOR_BINARY_DIR "/host/velnor", "--stdio", "--data-dir", data_.path.string()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return args;
  }

  TempDir data_;  // before the process, which runs in it
  velnor::testing::HostProcess process_;
};

TEST(StdioSceneTest, HelloStartAndACall) {
  StdioHost host({"velnor://first"});
  auto hello = host.readJson();
  ASSERT_EQ(hello.at("type"), "hello");
  EXPECT_FALSE(hello.at("plugins").as_array().empty());
  auto start = host.readJson();
  EXPECT_EQ(start.at("event"), "willConnect");
  EXPECT_EQ(start.at("urls"), bridge::json::array{"velnor://first"});

  host.writeLine(R"({"type":"call","id":1,"plugin":"AppInfo","method":"get"})");
  auto answer = host.readJson();
  EXPECT_EQ(answer.at("type"), "resolve");
  EXPECT_EQ(answer.at("id"), 1);

  // No view on stdio: the picker has nothing to present from.
  host.writeLine(R"({"type":"call","id":2,"plugin":"FilePicker","method":"pickFile"})");
  auto picker = host.readJson();
  EXPECT_EQ(picker.at("type"), "reject");
  EXPECT_EQ(picker.at("message"), "Keine Ansicht.");

  host.closeInput();
  // Nothing but plugin events until the output ends.
  for (std::string line = host.readLine(); !line.empty(); line = host.readLine()) {
    EXPECT_EQ(bridge::json::parse(line).as_object().at("type"), "event") << line;
  }
  EXPECT_EQ(host.wait(), 0);
}

TEST(StdioSceneTest, ProtocolErrorsAreRejectedAndTheSceneStaysUp) {
  struct Case {
    const char* name;
    const char* frame;
    std::optional<std::int64_t> id;  // the reject carries it
  } cases[] = {
      {"not JSON", "{oops", std::nullopt},
      {"not an object", "[1,2]", std::nullopt},
      {"a bare string", "\"call\"", std::nullopt},
      {"no id", R"({"type":"call","plugin":"AppInfo","method":"get"})", std::nullopt},
      {"unknown plugin", R"({"type":"call","id":11,"plugin":"Nope","method":"get"})", 11},
      {"unknown method", R"({"type":"call","id":12,"plugin":"AppInfo","method":"nope"})", 12},
      {"options not an object", R"({"type":"call","id":13,"plugin":"AppInfo","method":"get","options":[1]})", 13},
      {"unknown type", R"({"type":"bogus","id":14})", 14},
  };
  StdioHost host;
  host.readJson();
  host.readJson();
  for (const auto& c : cases) {
    host.writeLine(c.frame);
    auto reject = host.readJson();
    EXPECT_EQ(reject.at("type"), "reject") << c.name;
    EXPECT_TRUE(reject.at("message").is_string()) << c.name;
    if (c.id) {
      EXPECT_EQ(reject.at("id"), *c.id) << c.name;
    } else {
      EXPECT_FALSE(reject.contains("id")) << c.name;
    }
    host.writeLine(R"({"type":"call","id":99,"plugin":"AppInfo","method":"get"})");
    EXPECT_EQ(host.readJson().at("type"), "resolve") << "after " << c.name;
  }
}

TEST(StdioSceneTest, OversizedLineIsSkippedToItsNewline) {
  StdioHost host;
  host.readJson();
  host.readJson();
  // Written in pieces while the host discards: it must not hold the line.
  const std::string piece(1u << 20, 'x');
  for (std::size_t written = 0; written <= bridge::kMaxFrameBytes; written += piece.size()) host.write(piece);
  host.write("\n");
  host.writeLine(R"({"type":"call","id":3,"plugin":"AppInfo","method":"get"})");
  auto reject = host.readJson();
  EXPECT_EQ(reject.at("type"), "reject");
  EXPECT_FALSE(reject.contains("id"));
  auto answer = host.readJson();
  EXPECT_EQ(answer.at("type"), "resolve");
  EXPECT_EQ(answer.at("id"), 3);
}

TEST(StdioSceneTest, InputEndingAnswersWhatCameBeforeAndExits) {
  StdioHost host;
  // Several frames, the last without a newline, then the end of input at once.
  host.write(
      "{\"type\":\"call\",\"id\":1,\"plugin\":\"AppInfo\",\"method\":\"get\"}\r\n\n"
      "{\"type\":\"call\",\"id\":2,\"plugin\":\"AppInfo\",\"method\":\"get\"}");
  host.closeInput();
  std::vector<std::string> types;
  for (std::string line = host.readLine(); !line.empty(); line = host.readLine()) {
    std::string type(bridge::json::parse(line).as_object().at("type").as_string());
    if (type != "event") types.push_back(type);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"hello", "scene", "resolve", "resolve"}));
  EXPECT_EQ(host.wait(), 0);
}

// Nothing may fall back to a shared folder: without its data folder the host does not start.
TEST(StdioSceneTest, RefusesToStartWhenItsDataFolderCannotBeMade) {
  TempDir dir;
  std::ofstream(dir.path / "file") << "x";
  for (const auto& dataDir : {dir.path / "file", dir.path / "file" / "data"}) {
    velnor::testing::HostProcess host({VELNOR_BINARY_DIR "/host/velnor", "--stdio", "--data-dir", dataDir.string()});
    EXPECT_FALSE(host.readLine(std::chrono::seconds(20)).has_value()) << dataDir;
    EXPECT_EQ(host.wait(), 1) << dataDir;
  }
}

}  // namespace
}  // namespace velnor::host::testing
