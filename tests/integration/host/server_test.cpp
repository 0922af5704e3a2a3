// The host's HTTP and WebSocket surface over real sockets: who may upgrade, what is served.
#include <gtest/gtest.h>

#include <fstream>

#include "bridge/bridge.h"
#include "tests/integration/host/host_harness.h"

namespace velnor::host::testing {
namespace {

namespace http = boost::beast::http;

class ServerTest : public ::testing::Test {
 protected:
  InProcessHost host_;
};

TEST_F(ServerTest, UpgradeRefusedWithoutTokenOrServedOrigin) {
  const std::string origin = host_.server().origin();
  const std::string token = host_.server().token();
  std::string wrongToken = token;
  wrongToken.back() = wrongToken.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string target;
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
    EXPECT_EQ(status, 403u) << c.name;
  }
}

TEST_F(ServerTest, UpgradeWithTokenAndOriginGetsHelloThenStart) {
  auto client = WsClient::open(host_);
  auto hello = client->readJson();
  ASSERT_EQ(hello.at("type"), "hello");
  bool hasAppInfo = false;
  for (const auto& p : hello.at("plugins").as_array()) hasAppInfo |= p.as_object().at("jsName") == "AppInfo";
  EXPECT_TRUE(hasAppInfo);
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
  EXPECT_FALSE(reject.contains("id"));
  first->send(R"({"type":"call","id":9,"plugin":"Nope","method":"x"})");
  EXPECT_EQ(first->answerTo(9).at("type"), "reject");

  // Answers go to the page that asked, and the first page still works.
  EXPECT_EQ(second->call(2, "AppInfo", "get").at("type"), "resolve");
  EXPECT_EQ(first->call(3, "AppInfo", "get").at("type"), "resolve");
}

TEST_F(ServerTest, ActivityFrameIsPassedOnToTheScene) {
  auto client = WsClient::open(host_);
  client->send(R"({"type":"activity","activityType":"za.example.view","userInfo":{"k":1}})");
  auto event = client->readUntil([](const bridge::Object& f) {
    return f.at("type") == "scene" && f.at("event") != "willConnect";
  });
  const auto& activity = event.at("activity").as_object();
  EXPECT_EQ(activity.at("activityType"), "za.example.view");
  EXPECT_EQ(activity.at("userInfo").as_object().at("k"), 1);
}

TEST_F(ServerTest, OversizedFrameIsRefusedAndTheSceneStaysUp) {
  auto client = WsClient::open(host_);
  client->readJson();
  // Exactly at the limit is a frame like any other (here: refused as not JSON, but read whole).
  std::string atLimit(bridge::kMaxFrameBytes, ' ');
  atLimit.replace(0, 8, "\"large\" ");
  client->send(atLimit);
  auto first = client->readUntil([](const bridge::Object& f) { return f.at("type") == "reject"; });
  EXPECT_EQ(std::string(first.at("message").as_string()).find("too large"), std::string::npos) << first;

  client->send(std::string(bridge::kMaxFrameBytes + 1, 'x'));
  auto second = client->readUntil([](const bridge::Object& f) { return f.at("type") == "reject"; });
  EXPECT_FALSE(second.contains("id"));
  EXPECT_NE(std::string(second.at("message").as_string()).find("too large"), std::string::npos) << second;

  EXPECT_EQ(client->call(5, "AppInfo", "get").at("type"), "resolve");
}

TEST_F(ServerTest, LaunchUrlsGoWithTheFirstScenesStartOnly) {
  bridge::Registry registry;
  TempDir data;
  AppDelegate app(registry, data.path, {"velnor://open?x=1", "ssh://host"});
  app.didFinishLaunching();
  HttpServer server(app, ServerConfig{0, std::filesystem::path(VELNOR_SOURCE_DIR) / "web"});
  ASSERT_TRUE(server.start().ok());
  const std::string target = "/bridge?token=" + server.token();
  auto first = WsClient::connect(server.port(), target, server.origin());
  ASSERT_NE(first, nullptr);
  first->readJson();
  auto start = first->readJson();
  ASSERT_EQ(start.at("event"), "willConnect");
  EXPECT_EQ(start.at("urls"), (bridge::json::array{"velnor://open?x=1", "ssh://host"}));
  auto second = WsClient::connect(server.port(), target, server.origin());
  ASSERT_NE(second, nullptr);
  second->readJson();
  EXPECT_TRUE(second->readJson().at("urls").as_array().empty());
}

class StaticFilesOverHttpTest : public ::testing::Test {
 protected:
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
  std::unique_ptr<InProcessHost> host_;
};

TEST_F(StaticFilesOverHttpTest, ServesFilesWithTheirContentTypes) {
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
  auto head = httpRequest(host_->port(), http::verb::head, "/app.js");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.headers["content-length"], "2");
}

TEST_F(StaticFilesOverHttpTest, RefusesEverythingOutsideTheRoot) {
  struct Case {
    const char* target;
    unsigned status;
  } cases[] = {
      {"/../secret.txt", 403},     {"/sub/../../secret.txt", 403}, {"/%2e%2e/secret.txt", 403},
      {"/..%2fsecret.txt", 403},   {"/leak.txt", 403},             {"/up/secret.txt", 403},
      {"/app.js%00.html", 403},    {"/missing.js", 404},           {"/%zz", 403},
  };
  for (const auto& c : cases) {
    auto reply = httpRequest(host_->port(), http::verb::get, c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body.find("secret"), std::string::npos) << c.target;
  }
  EXPECT_EQ(httpRequest(host_->port(), http::verb::delete_, "/app.js").status, 405u);
}

}  // namespace
}  // namespace velnor::host::testing
