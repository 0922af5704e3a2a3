// A listing a server keeps growing: bounded by its bytes, refused with a clear error, and the
// SFTP session goes on.
#include <gtest/gtest.h>

#include "platform/ssh/sftp/errors.h"
#include "platform/ssh/sftp/sftp_client.h"
#include "tests/integration/platform/ssh/ssh_test_support.h"

namespace velnor::ssh {
namespace {

using namespace velnor::ssh::test;

struct HugeListing {
  AsyncSshServer server{{.faults = {"huge-listing"}}};
};
class SftpListingTest : public velnor::testing::ServerSuite<HugeListing> {};

// Regression: only the number of entries was bounded (a million), so names of 200 kB each could
// grow the host by gigabytes before any answer.
TEST_F(SftpListingTest, AListingLargerThanItsByteCapIsRefused) {
  auto client = connected(servers().server);
  auto transport = client->openSftpChannel();
  ASSERT_TRUE(transport.ok()) << transport.error().message;
  auto sftp = sftp::SftpClient::start(*transport);
  ASSERT_TRUE(sftp.ok()) << sftp.error().message;

  // 40,000 names of 1,900 bytes: far fewer entries than the count cap, more bytes than the byte cap.
  auto huge = (*sftp)->list("/huge");
  ASSERT_FALSE(huge.ok()) << huge->size() << " entries";
  EXPECT_TRUE(sftp::hasCode(huge.error(), sftp::kErrorTooLarge)) << huge.error().message;
  EXPECT_NE(huge.error().message.find("MiB"), std::string::npos) << huge.error().message;

  // The session goes on: an ordinary listing still works.
  auto home = (*sftp)->realpath(".");
  ASSERT_TRUE(home.ok()) << home.error().message;
  auto ordinary = (*sftp)->list(*home);
  ASSERT_TRUE(ordinary.ok()) << ordinary.error().message;
  EXPECT_GE(ordinary->size(), 2u);
  (*sftp)->close();
  client->close();
}

}  // namespace
}  // namespace velnor::ssh
