// The HTTP surface against hostile local clients: raw requests a browser would never send,
// floods of idle connections, and a host that runs out of descriptors.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "tests/fixtures/host_process.h"
#include "tests/integration/host/host_harness.h"

namespace velnor::host::testing {
namespace {

using Clock = std::chrono::steady_clock;

platform::UniqueFd connectRaw(std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect failed");
  }
  return fd;
}

void sendRaw(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until `done` holds for what came, the peer closes, or 20 s pass.
std::string readRaw(int fd, const std::function<bool(const std::string&)>& done) {
  std::string got;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!done(got) && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

// The status of the answer to one raw request on a fresh connection; 0 when none came.
unsigned rawStatus(std::uint16_t port, const std::string& request) {
  auto fd = connectRaw(port);
  sendRaw(fd.get(), request);
  const std::string reply = readRaw(fd.get(), [](const std::string& s) { return s.find("\r\n\r\n") != s.npos; });
  if (reply.size() < 12 || !reply.starts_with("HTTP/1.")) return 0;
  return static_cast<unsigned>(std::stoul(reply.substr(9, 3)));
}

// True when the host ended the connection (rather than it staying open for 2 s).
bool closedByHost(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 2000) <= 0) return false;
  char c = 0;
  return ::recv(fd, &c, 1, 0) <= 0;
}

// A client's masked text frame.
std::string maskedText(std::string_view text) {
  std::string frame;
  frame.push_back(static_cast<char>(0x81));
  frame.push_back(static_cast<char>(0x80 | text.size()));  // short frames only
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < text.size(); ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
  return frame;
}

class HttpHardeningTest : public ::testing::Test {
 protected:
  std::string hostHeader() const { return "127.0.0.1:" + std::to_string(host_.port()); }
  std::string upgradeRequest(const std::string& extraHeaders) const {
    return "GET " + host_.bridgeTarget() + " HTTP/1.1\r\nHost: " + hostHeader() +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
           extraHeaders + "\r\n";
  }
  InProcessHost host_;
};

TEST_F(HttpHardeningTest, FramesSentWithTheUpgradeRequestAreAnswered) {
  const std::string call = R"({"type":"call","id":41,"plugin":"AppInfo","method":"get"})";
  auto fd = connectRaw(host_.port());
  // One write: the request and the first frame arrive together.
  sendRaw(fd.get(), upgradeRequest("Origin: " + host_.server().origin() + "\r\n") + maskedText(call));
  const std::string got =
      readRaw(fd.get(), [](const std::string& s) { return s.find(R"("type":"resolve","id":41)") != s.npos; });
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101")) << got.substr(0, 40);
  EXPECT_NE(got.find(R"("type":"resolve","id":41)"), std::string::npos);
}

TEST_F(HttpHardeningTest, HostHeaderMustNameThisServer) {
  const std::string port = std::to_string(host_.port());
  struct Case {
    const char* name;
    std::string hostLines;
    unsigned status;
  } cases[] = {
      {"served address", "Host: 127.0.0.1:" + port + "\r\n", 200},
      {"localhost", "Host: localhost:" + port + "\r\n", 200},
      {"rebound name", "Host: evil.example\r\n", 421},
      {"rebound name with port", "Host: evil.example:" + port + "\r\n", 421},
      {"address without port", "Host: 127.0.0.1\r\n", 421},
      {"other port", "Host: 127.0.0.1:1\r\n", 421},
      {"localhost prefix", "Host: localhost.evil.example:" + port + "\r\n", 421},
      {"no host", "", 421},
      {"two hosts", "Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n", 421},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rawStatus(host_.port(), "GET / HTTP/1.1\r\n" + c.hostLines + "Connection: close\r\n\r\n"), c.status)
        << c.name;
  }
  // The bridge too: a rebound page cannot reach it even with the token.
  std::string rebound = upgradeRequest("Origin: " + host_.server().origin() + "\r\n");
  rebound.replace(rebound.find(hostHeader()), hostHeader().size(), "evil.example");
  EXPECT_EQ(rawStatus(host_.port(), rebound), 421u);
}

TEST_F(HttpHardeningTest, MoreThanOneOriginIsRefused) {
  const std::string served = "Origin: " + host_.server().origin() + "\r\n";
  EXPECT_EQ(rawStatus(host_.port(), upgradeRequest(served)), 101u);
  EXPECT_EQ(rawStatus(host_.port(), upgradeRequest(served + served)), 403u);
  EXPECT_EQ(rawStatus(host_.port(), upgradeRequest(served + "Origin: http://evil.example\r\n")), 403u);
  EXPECT_EQ(rawStatus(host_.port(), upgradeRequest("Origin: http://evil.example\r\n" + served)), 403u);
  const std::string upload = "POST /upload?token=" + host_.server().token() +
                             "&pick=1 HTTP/1.1\r\nHost: " + hostHeader() + "\r\n" + served +
                             "Origin: http://evil.example\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(rawStatus(host_.port(), upload), 403u);
}

TEST_F(HttpHardeningTest, RequestLinesOrHeadersOverTheLimitGet431) {
  const std::string longTarget = "/" + std::string(9000, 'a');
  EXPECT_EQ(rawStatus(host_.port(), "GET " + longTarget + " HTTP/1.1\r\nHost: " + hostHeader() + "\r\n\r\n"), 431u);
  EXPECT_EQ(rawStatus(host_.port(),
                      "GET / HTTP/1.1\r\nHost: " + hostHeader() + "\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n"),
            431u);
  std::string many = "GET / HTTP/1.1\r\nHost: " + hostHeader() + "\r\n";
  for (int i = 0; i < 1000; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(rawStatus(host_.port(), many + "\r\n"), 431u);
  // Just under the limit is an ordinary request.
  EXPECT_EQ(rawStatus(host_.port(),
                      "GET / HTTP/1.1\r\nHost: " + hostHeader() + "\r\nX-Big: " + std::string(7000, 'b') + "\r\n\r\n"),
            200u);
}

TEST_F(HttpHardeningTest, IdleConnectionsMakeWayForARealPage) {
  const std::size_t kLimit = ServerConfig{}.maxHeaderWaits;
  std::vector<platform::UniqueFd> idle;
  for (std::size_t i = 0; i < kLimit + 8; ++i) idle.push_back(connectRaw(host_.port()));
  EXPECT_EQ(rawStatus(host_.port(), "GET / HTTP/1.1\r\nHost: " + hostHeader() + "\r\n\r\n"), 200u);
  // The longest-waiting ones were ended; the newest are still open.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_TRUE(closedByHost(idle[i].get())) << i;
  EXPECT_FALSE(closedByHost(idle.back().get()));
}

// A separate host whose descriptors are few: a flood of half-open connections well beyond its
// limit must not spin it nor keep a real page out.
TEST(HttpDescriptorTest, HalfOpenFloodUnderALowDescriptorLimitLetsARealPageThrough) {
  TempDir data;
  // The shell lowers the limit, then runs velnor ("$0") with the rest.
  const std::string velnor = VELNOR_BINARY_DIR "/host/velnor";
  velnor::testing::HostProcess host({"/bin/sh", "-c", "ulimit -n 300 && exec \"$0\" \"$@\"", velnor, "--port", "0",
                                     "--data-dir", data.path.string()});
  const auto line = host.readLine(std::chrono::seconds(20));
  ASSERT_TRUE(line.has_value());
  const auto colon = line->find(':', line->find("127.0.0.1"));
  const auto port = static_cast<std::uint16_t>(std::stoi(line->substr(colon + 1)));

  std::vector<platform::UniqueFd> halfOpen;
  for (int i = 0; i < 400; ++i) {
    halfOpen.push_back(connectRaw(port));
    sendRaw(halfOpen.back().get(), "GET / HTTP/1.1\r\n");  // never finished
  }
  const std::string host127 = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(rawStatus(port, "GET / HTTP/1.1\r\nHost: " + host127 + "\r\n\r\n"), 200u);
  EXPECT_TRUE(closedByHost(halfOpen.front().get()));
}

}  // namespace
}  // namespace velnor::host::testing
