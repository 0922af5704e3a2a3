// What the browser is told with every static answer, and the guarded GET of finished downloads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/integration/host/host_harness.h"

namespace velnor::host::testing {
namespace {

namespace http = boost::beast::http;
namespace fs = std::filesystem;

// Each test gets a host of its own with these files in its data folder: names that must be served,
// and next to them entries that must be refused or not found.
class AnswerHeadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    downloads_ = host_.dataDir() / "Documents" / "Downloads";
    fs::create_directories(downloads_);
    // The length is passed because the text holds a zero byte: built from the bare literal, the
    // string would end after "a" and the file would hold one byte instead of four.
    std::ofstream(downloads_ / "report.bin", std::ios::binary) << std::string("a\0b\xff", 4);
    std::ofstream(downloads_ / "grüße \"x\".txt") << "umlaut";
    std::ofstream(downloads_ / "big.iso.velnor-part") << "partial";
    std::ofstream(downloads_ / "back\\slash.txt") << "backslash";
    std::ofstream(host_.dataDir() / "secret.txt") << "secret";
    fs::create_directories(downloads_ / "sub");
    std::ofstream(downloads_ / "sub" / "inner.txt") << "secret";
    // The name looks like any finished download, so only following the link shows that its target
    // lies outside the folder.
    fs::create_symlink(host_.dataDir() / "secret.txt", downloads_ / "leak.txt");
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(host_.port()); }
  // The name goes into the query unencoded, so callers percent-encode it themselves; that also
  // lets a case send a broken escape such as %zz.
  std::string download(const std::string& name) {
    return "/download?token=" + host_.server().token() + "&name=" + name;
  }

  InProcessHost host_;
  fs::path downloads_;
};

TEST_F(AnswerHeadersTest, PagesAndTheirFilesCarryPolicyNosniffAndCaching) {
  const std::string self = origin();
  for (const char* target : {"/", "/index.html", "/js/app.js", "/bridge.js", "/style.css"}) {
    auto reply = httpRequest(host_.port(), http::verb::get, target);
    ASSERT_EQ(reply.status, 200u) << target;
    EXPECT_EQ(reply.headers["x-content-type-options"], "nosniff") << target;
    const std::string csp = reply.headers["content-security-policy"];
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
    // The closing semicolon belongs to the check: a second source after the host's own origin
    // would push it away and the search would fail.
    EXPECT_NE(csp.find("script-src " + self + ";"), std::string::npos) << csp;
    EXPECT_NE(csp.find("connect-src " + self + " ws://127.0.0.1:" + std::to_string(host_.port()) + ";"),
              std::string::npos)
        << csp;
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
    // Both targets give the page itself, which must not be stored; scripts and styles may be
    // stored but have to be revalidated before use.
    const bool page = std::string(target) == "/" || std::string(target) == "/index.html";
    EXPECT_EQ(reply.headers["cache-control"], page ? "no-store" : "no-cache") << target;
  }
  EXPECT_EQ(httpRequest(host_.port(), http::verb::get, "/missing").headers["x-content-type-options"], "nosniff");
}

TEST_F(AnswerHeadersTest, FinishedDownloadsGoToThePageAsAttachments) {
  auto reply = httpRequest(host_.port(), http::verb::get, download("report.bin"));
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, std::string("a\0b\xff", 4));
  EXPECT_EQ(reply.headers["content-type"], "application/octet-stream");
  EXPECT_EQ(reply.headers["content-disposition"], "attachment; filename=\"report.bin\"; filename*=UTF-8''report.bin");
  EXPECT_EQ(reply.headers["cache-control"], "no-store");
  EXPECT_EQ(reply.headers["x-content-type-options"], "nosniff");

  // The name travels as percent-encoded UTF-8, and the headers are those of a request from the
  // host's own page, which must pass the same checks that refuse other origins below.
  reply = httpRequest(host_.port(), http::verb::get, download("gr%C3%BC%C3%9Fe%20%22x%22.txt"),
                      {{"Origin", origin()}, {"Sec-Fetch-Site", "same-origin"}});
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "umlaut");
  // The plain filename gets one underscore per byte outside ASCII and per quote: ü and ß take two
  // bytes each, so "grüße" becomes "gr____e". The second form keeps the exact name,
  // percent-encoded.
  EXPECT_EQ(reply.headers["content-disposition"],
            "attachment; filename=\"gr____e _x_.txt\"; filename*=UTF-8''gr%C3%BC%C3%9Fe%20%22x%22.txt");

  // A backslash is a character of the downloaded file's name, not a way out of the folder.
  reply = httpRequest(host_.port(), http::verb::get, download("back%5Cslash.txt"));
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "backslash");
}

TEST_F(AnswerHeadersTest, DownloadsAreRefusedToOtherPagesAndOutsideTheFolder) {
  // Each row breaks one condition. A name that may not be served gives 403, while 404 is for an
  // acceptable name with no regular file behind it: the folder "sub" and the missing file.
  struct Case {
    std::string target;
    std::map<std::string, std::string> headers;
    unsigned status;
  } cases[] = {
      {"/download?name=report.bin", {}, 403},
      {"/download?token=" + std::string(64, '0') + "&name=report.bin", {}, 403},
      {download("report.bin"), {{"Origin", "http://127.0.0.1:1"}}, 403},
      {download("report.bin"), {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {download("report.bin"), {{"Sec-Fetch-Site", "same-site"}}, 403},
      {download("..%2Fsecret.txt"), {}, 403},
      {download(".."), {}, 403},
      {download("sub%2Finner.txt"), {}, 403},
      {download("sub"), {}, 404},
      {download("leak.txt"), {}, 403},
      {download("big.iso.velnor-part"), {}, 403},
      {download("missing.txt"), {}, 404},
      {download(""), {}, 403},
      {download("%zz"), {}, 403},
  };
  for (const auto& c : cases) {
    auto reply = httpRequest(host_.port(), http::verb::get, c.target, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.target;
    // These words are the contents of the files that must not leak, so a refusal that still sent
    // the file would fail here. An error text repeating "secret.txt" would fail too.
    EXPECT_EQ(reply.body.find("secret"), std::string::npos) << c.target;
    EXPECT_EQ(reply.body.find("partial"), std::string::npos) << c.target;
  }
  // Token and name are valid here, so the method alone causes the refusal.
  EXPECT_EQ(httpRequest(host_.port(), http::verb::post, download("report.bin")).status, 405u);
}

}  // namespace
}  // namespace velnor::host::testing
