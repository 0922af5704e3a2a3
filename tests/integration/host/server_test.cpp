// The host's HTTP and WebSocket surface over real sockets: who may upgrade, what is served.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "bridge/bridge.h"
#include "tests/integration/host/host_harness.h"

namespace velnor::host::testing {
namespace {

namespace http = boost::beast::http;

class ServerTest : public ::testing::Test {
 protected:
  InProcessHost host_;
};

// Each case differs from a valid upgrade in one point, so a missing check for that point shows up
// as an accepted connection.
TEST_F(ServerTest, UpgradeRefusedWithoutTokenOrServedOrigin) {
  const std::string origin = host_.server().origin();
  const std::string token = host_.server().token();
  std::string wrongToken = token;
  // Changes just the last character: the length is right and the whole rest matches, so the
  // comparison has to go through to the end.
  wrongToken.back() = wrongToken.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string target;
    // nullopt stands for a request without an Origin header. The localhost case is refused
    // although that name normally leads to the same machine, since the origin must match the
    // served one exactly.
    std::optional<std::string> origin;
  } cases[] = {
      {"no token", "/bridge", origin},
      {"empty token", "/bridge?token=", origin},
      {"wrong token", "/bridge?token=" + wrongToken, origin},
      {"token prefix", "/bridge?token=" + token.substr(0, 32), origin},
      {"token too long", "/bridge?token=" + token + "0", origin},
      {"no origin", "/bridge?token=" + token, std::nullopt},
      {"other origin", "/bridge?token=" + token, std::string("http://evil.example")},
      {"localhost origin", "/bridge?token=" + token, "http://localhost:" + std::to_string(host_.port())},
      {"other port", "/bridge?token=" + token, std::string("http://127.0.0.1:1")},
      {"https origin", "/bridge?token=" + token, "https://127.0.0.1:" + std::to_string(host_.port())},
      {"other path", "/index.html?token=" + token, origin},
  };
  for (const auto& c : cases) {
    unsigned status = 0;
    auto client = WsClient::connect(host_.port(), c.target, c.origin, &status);
    EXPECT_EQ(client, nullptr) << c.name;
    // The refusal is a plain HTTP status given before any WebSocket exists, and it is the same 403
    // whatever was wrong.
    EXPECT_EQ(status, 403u) << c.name;
  }
}

TEST_F(ServerTest, UpgradeWithTokenAndOriginGetsHelloThenStart) {
  auto client = WsClient::open(host_);
  auto hello = client->readJson();
  ASSERT_EQ(hello.at("type"), "hello");
  bool hasAppInfo = false;
  // Looks through the whole list, so the test does not depend on the order in which plugins are
  // announced.
  for (const auto& p : hello.at("plugins").as_array()) hasAppInfo |= p.as_object().at("jsName") == "AppInfo";
  EXPECT_TRUE(hasAppInfo);
  // Read directly and not with readUntil, because the start has to be the very next frame after
  // the hello.
  auto start = client->readJson();
  EXPECT_EQ(start.at("type"), "scene");
  EXPECT_EQ(start.at("event"), "willConnect");
  EXPECT_TRUE(start.at("urls").is_array());

  auto answer = client->call(1, "AppInfo", "get");
  EXPECT_EQ(answer.at("type"), "resolve");
  EXPECT_TRUE(answer.at("data").is_object());
}

TEST_F(ServerTest, EachScenesHasItsOwnBridgeAndTheSceneOutlivesBadFrames) {
  auto first = WsClient::open(host_);
  auto second = WsClient::open(host_);
  first->readJson();
  second->readJson();

  first->send("not json");
  auto reject = first->readUntil([](const bridge::Object& f) { return f.at("type") == "reject"; });
  // The text could not be parsed, so there is no call id to name in the reject.
  EXPECT_FALSE(reject.contains("id"));
  // This one is valid JSON with an id, so the reject carries the 9 and can be matched to its call.
  first->send(R"({"type":"call","id":9,"plugin":"Nope","method":"x"})");
  EXPECT_EQ(first->answerTo(9).at("type"), "reject");
  // Text that is not UTF-8 is not JSON either: refused, and the connection stays.
  first->send("{\"type\":\"call\",\"id\":10,\"plugin\":\"AppInfo\",\"method\":\"get\",\"x\":\"\xff\"}");
  // The raw byte FF sits inside a call that is otherwise complete. A reject without an id shows
  // that the text was refused as a whole, before id 10 was taken from it.
  auto notUtf8 = first->readUntil([](const bridge::Object& f) { return f.at("type") == "reject"; });
  EXPECT_FALSE(notUtf8.contains("id")) << notUtf8;

  // Answers go to the page that asked, and the first page still works.
  EXPECT_EQ(second->call(2, "AppInfo", "get").at("type"), "resolve");
  EXPECT_EQ(first->call(3, "AppInfo", "get").at("type"), "resolve");
}

TEST_F(ServerTest, ActivityFrameIsPassedOnToTheScene) {
  auto client = WsClient::open(host_);
  client->send(R"({"type":"activity","activityType":"za.example.view","userInfo":{"k":1}})");
  // The hello and the start were not read before, so the filter has to skip them: the hello by its
  // type, the start by its event name.
  auto event = client->readUntil(
      [](const bridge::Object& f) { return f.at("type") == "scene" && f.at("event") != "willConnect"; });
  const auto& activity = event.at("activity").as_object();
  EXPECT_EQ(activity.at("activityType"), "za.example.view");
  // The nested value has to come through as the number 1, not as text.
  EXPECT_EQ(activity.at("userInfo").as_object().at("k"), 1);
}

TEST_F(ServerTest, OversizedFrameIsRefusedAndTheSceneStaysUp) {
  auto client = WsClient::open(host_);
  client->readJson();
  // Exactly at the limit is a frame like any other (here: refused as not JSON, but read whole).
  std::string atLimit(bridge::kMaxFrameBytes, ' ');
  // Replaces 8 spaces with 8 characters, so the length stays exactly at the limit. The result is a
  // quoted string padded with spaces and not an object, so it is refused for its content.
  atLimit.replace(0, 8, "\"large\" ");
  client->send(atLimit);
  auto first = client->readUntil([](const bridge::Object& f) { return f.at("type") == "reject"; });
  // The missing "too large" tells the two refusals apart: this frame was read whole and then
  // turned down.
  EXPECT_EQ(std::string(first.at("message").as_string()).find("too large"), std::string::npos) << first;

  // One byte above the limit is enough to be refused for size.
  client->send(std::string(bridge::kMaxFrameBytes + 1, 'x'));
  auto second = client->readUntil([](const bridge::Object& f) { return f.at("type") == "reject"; });
  EXPECT_FALSE(second.contains("id"));
  EXPECT_NE(std::string(second.at("message").as_string()).find("too large"), std::string::npos) << second;

  // A call after the oversized frame shows that its remaining bytes were not taken for the start
  // of the next one.
  EXPECT_EQ(client->call(5, "AppInfo", "get").at("type"), "resolve");
}

// The page's side here is Beast's client: pings, fragments and the closing handshake as another
// implementation of the protocol sends them.
TEST_F(ServerTest, PingsFragmentsAndTheClosingHandshake) {
  namespace websocket = boost::beast::websocket;
  auto client = WsClient::open(host_);
  // Takes the hello and the start off the connection before the exchange begins.
  client->readJson();
  client->readJson();

  std::string pong;
  // Beast runs this callback from within read calls, so pong is still empty after the ping is sent
  // and gets filled while answerTo reads.
  client->stream().control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pong = std::string(payload);
  });
  client->stream().ping("p1");
  // A call in three frames, the ping's answer arriving while it is read.
  const std::string call = R"({"type":"call","id":7,"plugin":"AppInfo","method":"get"})";
  client->stream().text(true);
  // The first argument says whether this is the last piece. The text is cut into characters 0 to
  // 9, 10 to 29 and 30 to the end, and the host must join them before parsing.
  client->stream().write_some(false, boost::asio::buffer(call.substr(0, 10)));
  client->stream().write_some(false, boost::asio::buffer(call.substr(10, 20)));
  client->stream().write_some(true, boost::asio::buffer(call.substr(30)));
  EXPECT_EQ(client->answerTo(7).at("type"), "resolve");
  EXPECT_EQ(pong, "p1");

  // The host answers the close, so Beast's close completes without an error.
  boost::beast::error_code ec;
  // close() sends the close frame and then reads until the host's own close arrives, so ec stays
  // clear only if the host answers.
  client->stream().close(websocket::close_code::going_away, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(ServerTest, BrokenFramingClosesWithAProtocolError) {
  auto client = WsClient::open(host_);
  client->readJson();
  client->readJson();
  // An unmasked frame, which no browser sends.
  const char unmasked[] = {static_cast<char>(0x81), 0x01, 'x'};
  // Writes to the TCP socket below Beast, as Beast's own stream would mask the frame.
  auto& socket = client->stream().next_layer();
  boost::asio::write(socket, boost::asio::buffer(unmasked, sizeof unmasked));
  // Read as bytes up to the end of the connection: the last frame is a close with code 1002.
  std::string bytes;
  boost::beast::error_code ec;
  char chunk[4096];
  while (!ec) bytes.append(chunk, socket.read_some(boost::asio::buffer(chunk), ec));
  // The connection has to end in an orderly way; a reset would give a different error.
  EXPECT_EQ(ec, boost::asio::error::eof);
  // 0x88 is a final close frame. After it come one length byte and then the code in two bytes,
  // high byte first: 03 EA is 3 * 256 + 234 = 1002.
  const auto close = bytes.rfind('\x88');
  ASSERT_NE(close, std::string::npos);
  // Two header bytes and two code bytes must be there before they are read below.
  ASSERT_GE(bytes.size(), close + 4);
  EXPECT_EQ(static_cast<unsigned char>(bytes[close + 2]) << 8 | static_cast<unsigned char>(bytes[close + 3]), 1002);
}

// Every page has threads of its own: pages that come and go leave none behind, and the server
// stops with pages still open.
TEST(ServerLifetimeTest, PagesThatComeAndGoAndAStopWithPagesOpen) {
  // Linux lists one entry per thread of this process in /proc/self/task. The count includes the
  // server's threads because the host runs inside the test process.
  auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  InProcessHost host;
  {
    // One page comes and goes before the first count, so threads that are started once and kept
    // are part of the baseline.
    auto warm = WsClient::open(host);
    warm->readJson();
    warm->close();
  }
  const std::size_t before = threads();
  for (int i = 0; i < 20; ++i) {
    auto page = WsClient::open(host);
    EXPECT_EQ(page->readJson().at("type"), "hello");
    // Half the pages end with a closing handshake and half by a dropped connection, since the host
    // has to notice both endings.
    if (i % 2 == 0) page->close();  // the others just drop the connection
  }
  // Ended pages are let go when the next one comes.
  auto open1 = WsClient::open(host);
  auto open2 = WsClient::open(host);
  EXPECT_EQ(open1->call(1, "AppInfo", "get").at("type"), "resolve");
  EXPECT_EQ(open2->call(1, "AppInfo", "get").at("type"), "resolve");
  // The two pages' readers, writers, call threads and network monitors, and slack. Ended pages
  // wind down in the background: wait for that rather than count at one instant.
  const std::size_t limit = before + std::size_t{2 * 4 + 3};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (threads() > limit && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(threads(), limit);
  // The server is stopped while open1 and open2 are still connected, so it has to end their
  // connections itself.
  host.server().stop();
  // Whatever was on its way still arrives; then the connection is gone.
  boost::beast::error_code ec;
  // The bound of 100 frames keeps the test from running on if the connection stayed up and kept
  // sending.
  for (int frames = 0; !ec && frames < 100; ++frames) {
    boost::beast::flat_buffer rest;
    open1->stream().read(rest, ec);
  }
  EXPECT_TRUE(ec);
}

TEST_F(ServerTest, LaunchUrlsGoWithTheFirstScenesStartOnly) {
  // Builds a server of its own, because the launch URLs are given to AppDelegate when it is made.
  // The server is declared after the app it uses and is therefore destroyed before it.
  bridge::Registry registry;
  TempDir data;
  AppDelegate app(registry, data.path, {"velnor://open?x=1", "ssh://host"});
  ASSERT_TRUE(app.didFinishLaunching().ok());
  // Port 0 takes any free port, so this server does not clash with the fixture's host.
  HttpServer server(app, ServerConfig{0, std::filesystem::path(VELNOR_SOURCE_DIR) / "web"});
  ASSERT_TRUE(server.start().ok());
  const std::string target = "/bridge?token=" + server.token();
  auto first = WsClient::connect(server.port(), target, server.origin());
  // Stops here on a refusal, as the pointer is used right after.
  ASSERT_NE(first, nullptr);
  first->readJson();
  auto start = first->readJson();
  ASSERT_EQ(start.at("event"), "willConnect");
  // Both URLs arrive in the order in which they were given.
  EXPECT_EQ(start.at("urls"), (bridge::json::array{"velnor://open?x=1", "ssh://host"}));
  auto second = WsClient::connect(server.port(), target, server.origin());
  ASSERT_NE(second, nullptr);
  second->readJson();
  // The second page gets an empty list and not a missing field, so pages can read "urls" without
  // checking for it.
  EXPECT_TRUE(second->readJson().at("urls").as_array().empty());
}

class StaticFilesOverHttpTest : public ::testing::Test {
 protected:
  // The secret lies beside the root, not in it. leak.txt and up are links that lead out of the
  // root, to a file and to a folder, while alias.js is a link that stays inside it. The host is
  // started last, when the tree is complete.
  StaticFilesOverHttpTest() {
    root_ = site_.path / "web";
    std::filesystem::create_directories(root_ / "sub");
    std::ofstream(root_ / "index.html") << "<!doctype html>";
    std::ofstream(root_ / "app.js") << "1;";
    std::ofstream(root_ / "style.css") << "body{}";
    std::ofstream(root_ / "sub" / "index.html") << "sub";
    std::ofstream(site_.path / "secret.txt") << "secret";
    std::filesystem::create_symlink(site_.path / "secret.txt", root_ / "leak.txt");
    std::filesystem::create_symlink(site_.path, root_ / "up");
    std::filesystem::create_symlink(root_ / "app.js", root_ / "alias.js");
    host_ = std::make_unique<InProcessHost>(nullptr, root_);
  }
  TempDir site_;
  std::filesystem::path root_;
  // Declared last so that the host is destroyed first and does not outlive the folder it serves
  // from.
  std::unique_ptr<InProcessHost> host_;
};

TEST_F(StaticFilesOverHttpTest, ServesFilesWithTheirContentTypes) {
  // The cases also cover how a target is mapped to a file: the query is ignored, a folder with a
  // final slash gives its index.html, a link within the root is followed, and "%61pp.js" decodes
  // to "app.js".
  struct Case {
    const char* target;
    const char* type;
    const char* body;
  } cases[] = {
      {"/", "text/html; charset=utf-8", "<!doctype html>"},
      {"/index.html?x=1", "text/html; charset=utf-8", "<!doctype html>"},
      {"/app.js", "text/javascript; charset=utf-8", "1;"},
      {"/style.css", "text/css; charset=utf-8", "body{}"},
      {"/sub/", "text/html; charset=utf-8", "sub"},
      {"/alias.js", "text/javascript; charset=utf-8", "1;"},
      {"/%61pp.js", "text/javascript; charset=utf-8", "1;"},
  };
  for (const auto& c : cases) {
    auto reply = httpRequest(host_->port(), http::verb::get, c.target);
    EXPECT_EQ(reply.status, 200u) << c.target;
    EXPECT_EQ(reply.headers["content-type"], c.type) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }
  // HEAD has to report the length that GET would send: the body "1;" is 2 bytes.
  auto head = httpRequest(host_->port(), http::verb::head, "/app.js");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.headers["content-length"], "2");
}

TEST_F(StaticFilesOverHttpTest, RefusesEverythingOutsideTheRoot) {
  // Targets that lead out of the root get 403, whether by dots, by encoded dots (%2e) or slashes
  // (%2f), or by a link. So do a NUL byte in the name and the invalid escape "%zz". A plain name
  // that is missing inside the root gets 404.
  struct Case {
    const char* target;
    unsigned status;
  } cases[] = {
      {"/../secret.txt", 403}, {"/sub/../../secret.txt", 403}, {"/%2e%2e/secret.txt", 403}, {"/..%2fsecret.txt", 403},
      {"/leak.txt", 403},      {"/up/secret.txt", 403},        {"/app.js%00.html", 403},    {"/missing.js", 404},
      {"/%zz", 403},
  };
  for (const auto& c : cases) {
    auto reply = httpRequest(host_->port(), http::verb::get, c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    // Looks at the body as well as the status: an error page must contain neither the file's
    // content nor the requested name, as both include this word.
    EXPECT_EQ(reply.body.find("secret"), std::string::npos) << c.target;
  }
  // The file exists and could be served, so the 405 is about the method alone.
  EXPECT_EQ(httpRequest(host_->port(), http::verb::delete_, "/app.js").status, 405u);
}

}  // namespace
}  // namespace velnor::host::testing
