// Picker uploads into the real host: any size goes to disk whole, and every failure the page
// can meet (a full disk, a page gone meanwhile) is answered with a status and a text.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <fstream>
#include <random>

#include "tests/integration/host/served_host.h"

namespace velnor::host::testing {
namespace {

namespace http = boost::beast::http;
namespace fs = std::filesystem;
namespace net = boost::asio;

// The size is also the seed, so a given size yields the same bytes on every run and a failure can
// be repeated. Two bodies of equal length are therefore identical.
std::string randomBytes(std::size_t size) {
  std::mt19937_64 random(size);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// A file that cannot be opened reads as an empty string, just like an empty one, so a check for an
// empty file needs more than this.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600
// becomes 0600. A failed stat gives 0, which matches none of the modes expected below.
unsigned modeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A page of a served host that picks files.
class Picking {
 public:
  explicit Picking(const fs::path& dataDir) : host_(dataDir), page_(host_.openPage()) { page_->readJson(); }

  // Calls pickFile as call `id`; the pick id of the chooser frame.
  std::uint64_t present(std::int64_t id) {
    // Two ids are in play: `id` names the call and is what answeredPath() waits for, while the
    // returned one names the pick and goes into the upload's URL. The call itself is still
    // unanswered when this returns.
    page_->sendJson({{"type", "call"}, {"id", id}, {"plugin", "FilePicker"}, {"method", "pickFile"}});
    auto frame = page_->readUntil([](const bridge::Object& f) { return f.at("type") == "pickFile"; });
    return frame.at("id").to_number<std::uint64_t>();
  }
  // `framing` must be whole header lines, each with its own CRLF, because the last CRLF added here
  // is the blank line that ends the headers.
  std::string head(std::uint64_t pick, const std::string& framing) const {
    return "POST /upload?token=" + host_.token() + "&pick=" + std::to_string(pick) +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host_.port()) + "\r\nOrigin: " + host_.origin() +
           "\r\nX-Velnor-File-Name: big.bin\r\n" + framing + "\r\n";
  }
  HttpReply upload(std::uint64_t pick, const std::string& body) {
    return httpRequest(host_.port(), http::verb::post,
                       "/upload?token=" + host_.token() + "&pick=" + std::to_string(pick),
                       {{"Origin", host_.origin()}, {"X-Velnor-File-Name", "big.bin"}}, body);
  }
  // Sends `head` and then the body in pieces through `send`, and reads the answer.
  HttpReply raw(const std::string& head, const std::function<void(net::ip::tcp::socket&)>& send) const {
    net::io_context ioc;
    net::ip::tcp::socket socket(ioc);
    socket.connect({net::ip::make_address("127.0.0.1"), host_.port()});
    setReadTimeout(socket, std::chrono::seconds(20));
    net::write(socket, net::buffer(head));
    // Filled only by the read below. `send` keeps its own error code, so a host that answers and
    // closes before taking the whole body does not stop the answer from being read.
    boost::system::error_code ec;
    send(socket);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    http::read(socket, buffer, parser, ec);
    HttpReply reply;
    // 0 is no HTTP status, so a failed read cannot pass for an answer.
    reply.status = ec ? 0u : parser.get().result_int();
    reply.body = parser.get().body();
    return reply;
  }
  fs::path answeredPath(std::int64_t id) {
    auto answer = page_->answerTo(id);
    EXPECT_EQ(answer.at("type"), "resolve") << answer;
    // A resolve without a path gives an empty path instead of throwing.
    const auto* path = answer.at("data").as_object().if_contains("path");
    return path != nullptr ? fs::path(std::string(path->as_string())) : fs::path();
  }
  // A folder that does not exist counts as empty. Negated, this also tells that an upload has
  // begun to reach the disk.
  bool stagingEmpty(const fs::path& dataDir) const {
    const fs::path uploads = dataDir / "tmp" / "uploads";
    return !fs::exists(uploads) || fs::is_empty(uploads);
  }

  // Declared before the page, which is opened from it; members are destroyed in reverse, so the
  // page goes first.
  ServedHost host_;
  std::unique_ptr<WsClient> page_;
};

TEST(UploadTest, AFileOverOneMebibyteArrivesWholeAndOwnerOnly) {
  TempDir data;
  Picking picking(data.path);
  const std::string body = randomBytes(std::size_t{5} << 20);
  const auto reply = picking.upload(picking.present(1), body);
  ASSERT_EQ(reply.status, 204u) << reply.body;
  // The upload has two results: the status on its own HTTP request, and the stored path in the
  // answer to the pickFile call on the page's socket.
  const fs::path path = picking.answeredPath(1);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 5 MiB of random bytes.
  EXPECT_TRUE(readAll(path) == body) << "the stored bytes differ";
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(path.parent_path()), 0700u);
  EXPECT_EQ(modeOf(data.path / "tmp" / "picked"), 0700u);
  EXPECT_TRUE(waitUntil([&] { return picking.stagingEmpty(data.path); }));
}

TEST(UploadTest, AnEmptyFileArrivesAtOnceAsAnEmptyFile) {
  TempDir data;
  Picking picking(data.path);
  const auto reply = picking.upload(picking.present(1), "");
  ASSERT_EQ(reply.status, 204u) << reply.body;
  const fs::path path = picking.answeredPath(1);
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(fs::is_regular_file(path)) << path;
  EXPECT_EQ(fs::file_size(path), 0u);
}

// A data folder on a file system of 2 MiB.
class SmallDisk {
 public:
  SmallDisk() {
    if (::mount("tmpfs", data_.path.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) mounted_ = false;
  }
  ~SmallDisk() {
    // Runs before data_ is destroyed, so the mount is off the folder by the time the folder is
    // removed. MNT_DETACH lets this succeed even while something still has files open there.
    if (mounted_) ::umount2(data_.path.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const fs::path& path() const { return data_.path; }

 private:
  TempDir data_;
  bool mounted_ = true;
};

TEST(UploadTest, AFullDiskIsAnsweredAndThePickStaysOpen) {
  const std::string body = randomBytes(std::size_t{5} << 20);
  const struct Case {
    const char* name;
    bool sizeKnown;
  } cases[] = {{"size known beforehand", true}, {"size found out while writing (chunked)", false}};
  for (const auto& c : cases) {
    SmallDisk disk;
    // Skips the whole test, not just this case.
    if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    {
      // Scoped so that the host is gone before the disk under its data folder is unmounted.
      Picking picking(disk.path());
      const auto pick = picking.present(1);
      const auto reply =
          picking.raw(picking.head(pick, c.sizeKnown ? "Content-Length: " + std::to_string(body.size()) + "\r\n"
                                                     : std::string("Transfer-Encoding: chunked\r\n")),
                      [&](net::ip::tcp::socket& socket) {
                        boost::system::error_code ec;
                        constexpr std::size_t kChunk = std::size_t{256} * 1024;
                        // 5 MiB in 256 KiB pieces makes 20 writes; the loop ends at the first
                        // failed one, as the host may answer and close early.
                        for (std::size_t at = 0; at < body.size() && !ec; at += kChunk) {
                          const std::string piece = body.substr(at, kChunk);
                          if (c.sizeKnown) {
                            net::write(socket, net::buffer(piece), ec);
                          } else {
                            char size[32];
                            // A chunk is its size in hex, CRLF, the data, CRLF: a full piece of
                            // 262144 bytes is announced as 40000.
                            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                            net::write(socket, net::buffer(std::string(size) + piece + "\r\n"), ec);
                          }
                        }
                        // The zero-length chunk marks the end of a chunked body.
                        if (!c.sizeKnown) net::write(socket, net::buffer(std::string("0\r\n\r\n")), ec);
                      });
      EXPECT_EQ(reply.status, 507u) << c.name << ": " << reply.body;
      EXPECT_NE(reply.body.find("space"), std::string::npos) << c.name << ": " << reply.body;
      EXPECT_TRUE(waitUntil([&] { return picking.stagingEmpty(disk.path()); })) << c.name;
      // The pick takes a file that fits.
      EXPECT_EQ(picking.upload(pick, "small").status, 204u) << c.name;
      // Call 1 is resolved only now, by the second upload to the same pick.
      EXPECT_EQ(readAll(picking.answeredPath(1)), "small") << c.name;
    }
  }
}

TEST(UploadTest, APageGoneDuringItsUploadIsAnsweredGoneAndItsPicksAreRemoved) {
  TempDir data;
  Picking picking(data.path);
  ASSERT_EQ(picking.upload(picking.present(1), "key text").status, 204u);
  // This finished pick serves as a signal later: its folder disappearing shows that the scene has
  // ended.
  const fs::path earlier = picking.answeredPath(1);
  ASSERT_TRUE(fs::exists(earlier));
  const auto pick = picking.present(2);
  const std::string body = randomBytes(std::size_t{8} << 20);
  // 2 of the 8 MiB go out before the page closes, leaving 6 MiB to arrive after its scene has
  // ended.
  const std::size_t first = body.size() / 4;
  const auto reply = picking.raw(picking.head(pick, "Content-Length: " + std::to_string(body.size()) + "\r\n"),
                                 [&](net::ip::tcp::socket& socket) {
                                   boost::system::error_code ec;
                                   net::write(socket, net::buffer(body.data(), first), ec);
                                   // Without this wait the page could close before the host had
                                   // begun storing the body, and the test would not cover an
                                   // upload cut off midway.
                                   EXPECT_TRUE(waitUntil([&] { return !picking.stagingEmpty(data.path); }));
                                   picking.page_->close();
                                   // The scene has ended once its picked copies are gone.
                                   EXPECT_TRUE(waitUntil([&] { return !fs::exists(earlier.parent_path()); }));
                                   // The error is ignored, since the host may already have
                                   // answered; the status checked below is what counts.
                                   net::write(socket, net::buffer(body.data() + first, body.size() - first), ec);
                                 });
  EXPECT_EQ(reply.status, 410u) << reply.body;
  EXPECT_TRUE(waitUntil([&] { return picking.stagingEmpty(data.path); }));
}

}  // namespace
}  // namespace velnor::host::testing
