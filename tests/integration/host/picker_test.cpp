// The document picker through a real page connection: the chooser frame, the HTTP upload into
// the host's staging area, and the FilePicker plugin's move into tmp/picked/UUID/.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "tests/integration/host/host_harness.h"

namespace velnor::host::testing {
namespace {

namespace http = boost::beast::http;
namespace fs = std::filesystem;

// Gives each test a fresh host with one connected page whose hello is already read. Picks are
// opened over the WebSocket, while files travel in separate HTTP requests; the pick id ties the
// two together.
class PickerTest : public ::testing::Test {
 protected:
  PickerTest() : client_(WsClient::open(host_)) { client_->readJson(); }

  // Calls pickFile as call `id` and returns the pick id of the chooser frame the host sends.
  std::uint64_t present(std::int64_t id) {
    client_->sendJson({{"type", "call"}, {"id", id}, {"plugin", "FilePicker"}, {"method", "pickFile"}});
    auto frame = client_->readUntil([](const bridge::Object& f) { return f.at("type") == "pickFile"; });
    return frame.at("id").to_number<std::uint64_t>();
  }

  // The name goes into the header as given, so callers must percent-encode it. Leaving out token
  // or origin sends the correct value, not a request without one; tests pass a value to send a
  // wrong one.
  HttpReply upload(std::uint64_t pick, const std::string& encodedName, const std::string& body,
                   const std::optional<std::string>& token = {}, const std::optional<std::string>& origin = {}) {
    const std::string target =
        "/upload?token=" + token.value_or(host_.server().token()) + "&pick=" + std::to_string(pick);
    return httpRequest(host_.port(), http::verb::post, target,
                       {{"Origin", origin.value_or(host_.server().origin())}, {"X-Velnor-File-Name", encodedName}},
                       body);
  }

  static std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // A staging folder that was not created yet counts as empty.
  bool stagingEmpty() const {
    const fs::path uploads = host_.dataDir() / "tmp" / "uploads";
    return !fs::exists(uploads) || fs::is_empty(uploads);
  }
  // The staging folder goes on the main queue just after the plugin has answered.
  bool stagingEmptiesSoon() const {
    // Polls every 10 ms for up to 1000 rounds, about ten seconds, and then looks once more so that
    // the last state decides.
    for (int i = 0; i < 1000 && !stagingEmpty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return stagingEmpty();
  }

  // The order matters: client_ is opened from host_ in the constructor, so host_ must be declared
  // first. It is then also destroyed last, after the page has gone.
  InProcessHost host_;
  std::unique_ptr<WsClient> client_;
};

TEST_F(PickerTest, PickedFileLandsInItsOwnFolderUnderPicked) {
  const auto pick = present(1);
  // The 204 answers the upload alone. The path comes later, as the answer to the pickFile call on
  // the page's connection.
  EXPECT_EQ(upload(pick, "report%20(1).txt", "hello\nworld").status, 204u);
  auto answer = client_->answerTo(1);
  ASSERT_EQ(answer.at("type"), "resolve") << answer;
  const fs::path path(std::string(answer.at("data").as_object().at("path").as_string()));
  EXPECT_EQ(path.filename(), "report (1).txt");
  // Two steps up from the file: first its UUID folder, then tmp/picked.
  EXPECT_EQ(path.parent_path().parent_path(), host_.dataDir() / "tmp" / "picked");
  // A random (version 4) UUID in capitals: the third group begins with 4 and the fourth with 8, 9,
  // A or B.
  EXPECT_TRUE(std::regex_match(path.parent_path().filename().string(),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
  EXPECT_EQ(readAll(path), "hello\nworld");
  EXPECT_TRUE(stagingEmptiesSoon());
}

TEST_F(PickerTest, BrowserFileNamesNeverLeaveTheirFolder) {
  // The name is percent-decoded first and then cut to what follows the last slash:
  // "..%2F..%2F..%2Fetc%2Fpasswd" becomes "../../../etc/passwd" and then "passwd". If that leaves
  // nothing, "." or "..", the name is "file", so "a%2F.." ends as "file" too. The NUL and newline
  // bytes are dropped, while other UTF-8 text stays as it is.
  struct Case {
    const char* encoded;
    const char* expected;
  } cases[] = {
      {"..%2F..%2F..%2Fetc%2Fpasswd", "passwd"},
      // A backslash is an ordinary character of file names here.
      {"C%3A%5CUsers%5Cme%5Cnotes.md", "C:\\Users\\me\\notes.md"},
      {"x%5Cy.txt", "x\\y.txt"},
      {"..%5C..%5Cx", "..\\..\\x"},
      {"..", "file"},
      {".", "file"},
      {"", "file"},
      {"a%2F..", "file"},
      {"bad%00name%0A.txt", "badname.txt"},
      {"%E2%9C%93%20ok.txt", "\xE2\x9C\x93 ok.txt"},
  };
  std::int64_t id = 10;
  for (const auto& c : cases) {
    const auto pick = present(id);
    EXPECT_EQ(upload(pick, c.encoded, "x").status, 204u) << c.encoded;
    // The id moves on after its answer is read, so the next case's call cannot be confused with
    // this one.
    auto answer = client_->answerTo(id++);
    ASSERT_EQ(answer.at("type"), "resolve") << c.encoded;
    const fs::path path(std::string(answer.at("data").as_object().at("path").as_string()));
    EXPECT_EQ(path.filename().string(), c.expected) << c.encoded;
    // Checking the folder as well as the name shows that no part of the sent path added or removed
    // a level.
    EXPECT_EQ(path.parent_path().parent_path(), host_.dataDir() / "tmp" / "picked") << c.encoded;
  }
  EXPECT_TRUE(stagingEmptiesSoon());
}

TEST_F(PickerTest, TwoFilesOfOneNameDoNotOverwriteEachOther) {
  const auto first = present(1);
  ASSERT_EQ(upload(first, "same.txt", "one").status, 204u);
  const fs::path a(std::string(client_->answerTo(1).at("data").as_object().at("path").as_string()));
  const auto second = present(2);
  ASSERT_EQ(upload(second, "same.txt", "two").status, 204u);
  const fs::path b(std::string(client_->answerTo(2).at("data").as_object().at("path").as_string()));
  // Both files are read after the second pick is done, so an overwrite of the first would show in
  // its content.
  EXPECT_NE(a, b);
  EXPECT_EQ(readAll(a), "one");
  EXPECT_EQ(readAll(b), "two");
}

TEST_F(PickerTest, CancelResolvesWithNoData) {
  const auto pick = present(1);
  client_->sendJson({{"type", "pickCancel"}, {"id", pick}});
  // The answer has to be awaited before uploading: the upload uses another connection, and without
  // this step it could overtake the cancel.
  auto answer = client_->answerTo(1);
  EXPECT_EQ(answer.at("type"), "resolve");
  EXPECT_TRUE(answer.at("data").as_object().empty());
  // The cancelled chooser takes no file any more.
  EXPECT_EQ(upload(pick, "late.txt", "x").status, 409u);
  EXPECT_TRUE(stagingEmptiesSoon());
}

TEST_F(PickerTest, NewerPickReplacesTheOlderOne) {
  const auto first = present(1);
  const auto second = present(2);
  // The replaced call still gets its answer, the same empty object as after a cancel, so no caller
  // is left waiting.
  EXPECT_TRUE(client_->answerTo(1).at("data").as_object().empty());
  // The old pick id stays dead although a chooser is open, because that chooser belongs to the
  // second pick.
  EXPECT_EQ(upload(first, "old.txt", "old").status, 409u);
  EXPECT_EQ(upload(second, "new.txt", "new").status, 204u);
  auto answer = client_->answerTo(2);
  EXPECT_EQ(fs::path(std::string(answer.at("data").as_object().at("path").as_string())).filename(), "new.txt");
}

TEST_F(PickerTest, UploadsNeedTokenOriginAndAnOpenPick) {
  const auto pick = present(1);
  std::string wrong = host_.server().token();
  // Swaps the first character for a different one and keeps the length, so the token is wrong by
  // its content alone.
  wrong.front() = wrong.front() == 'a' ? 'b' : 'a';
  EXPECT_EQ(upload(pick, "x.txt", "x", wrong).status, 403u);
  EXPECT_EQ(upload(pick, "x.txt", "x", std::nullopt, std::string("http://evil.example")).status, 403u);
  // Token and origin are right but no such pick is open, hence 409 and not 403.
  EXPECT_EQ(upload(pick + 1000, "x.txt", "x").status, 409u);
  // Without a pick parameter the request itself is malformed, which gives 400.
  EXPECT_EQ(httpRequest(host_.port(), http::verb::post, "/upload?token=" + host_.server().token(),
                        {{"Origin", host_.server().origin()}}, "x")
                .status,
            400u);
  // Uploading takes POST; a GET is turned away for its method.
  EXPECT_EQ(httpRequest(host_.port(), http::verb::get, "/upload?token=" + host_.server().token() + "&pick=1").status,
            405u);
  EXPECT_TRUE(stagingEmptiesSoon());
  // The refused uploads left the pick open.
  EXPECT_EQ(upload(pick, "x.txt", "fine").status, 204u);
  EXPECT_EQ(client_->answerTo(1).at("type"), "resolve");
}

TEST_F(PickerTest, BrokenUploadLeavesNothingBehindAndThePickOpen) {
  const auto pick = present(1);
  {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket socket(ioc);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), host_.port()});
    // The head promises 1000000 bytes but just 5000 follow, so the host keeps waiting for the rest
    // and the upload is cut off when the socket closes at the end of the block.
    const std::string head =
        "POST /upload?token=" + host_.server().token() + "&pick=" + std::to_string(pick) +
        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host_.port()) + "\r\nOrigin: " + host_.server().origin() +
        "\r\nX-Velnor-File-Name: part.bin\r\nContent-Length: 1000000\r\n\r\n" + std::string(5000, 'p');
    boost::asio::write(socket, boost::asio::buffer(head));
    // Wait until the host has begun to store the body, then drop the connection.
    for (int i = 0; i < 1000 && stagingEmpty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Proves that a partial file really existed. Without this the later check for an empty folder
    // could pass because nothing had been stored.
    EXPECT_FALSE(stagingEmpty());
  }
  for (int i = 0; i < 1000 && !stagingEmpty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(stagingEmpty()) << "the partial file stayed";
  // The same pick id is used again: a broken upload must not use up the chooser.
  EXPECT_EQ(upload(pick, "whole.bin", "all of it").status, 204u);
  EXPECT_EQ(client_->answerTo(1).at("type"), "resolve");
}

TEST_F(PickerTest, AnotherPageCannotCancelThisPagesPick) {
  const auto pick = present(1);
  auto other = WsClient::open(host_);
  other->readJson();
  // The other page sends the correct pick id, so what protects the pick is the connection it
  // belongs to and not the secrecy of its number.
  other->sendJson({{"type", "pickCancel"}, {"id", pick}});
  // The other page's frame is taken (no reject) and this page's pick is still open.
  EXPECT_EQ(other->call(7, "AppInfo", "get").at("type"), "resolve");
  EXPECT_EQ(upload(pick, "mine.txt", "x").status, 204u);
  EXPECT_EQ(client_->answerTo(1).at("type"), "resolve");
}

}  // namespace
}  // namespace velnor::host::testing
