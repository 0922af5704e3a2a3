/*
 * Takes one keychain, stored as files in a temporary folder, through adding, finding and removing
 * items, and checks the status code of each call. The steps build on each other: the duplicate and
 * the later removal need the item added before them.
 */
#include "platform/keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/uuid.h"

namespace velnor::platform {
namespace {

TEST(Keychain, ItemSemanticsAndStatusCodes) {
  const auto dir = std::filesystem::temp_directory_path() / ("velnor-kc-" + newUuidString());
  Keychain kc(dir);
  std::vector<std::uint8_t> out;
  EXPECT_EQ(kc.copyMatching("svc", "acct", out), keychain_status::kItemNotFound);
  EXPECT_EQ(kc.add("svc", "acct", {1, 2, 3}), keychain_status::kSuccess);
  EXPECT_EQ(kc.add("svc", "acct", {9}), keychain_status::kDuplicateItem);
  ASSERT_EQ(kc.copyMatching("svc", "acct", out), keychain_status::kSuccess);
  // Still the first value: the refused second add did not overwrite it.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3}));
  // Different service or account, and names with slashes, are separate items inside the folder.
  EXPECT_EQ(kc.copyMatching("svc", "other", out), keychain_status::kItemNotFound);
  EXPECT_EQ(kc.add("../x/", "a/b", {4}), keychain_status::kSuccess);
  // Joined as they are, these names would lead out of the folder; the item's file must still lie
  // directly in it.
  EXPECT_EQ(kc.itemPath("../x/", "a/b").parent_path(), dir);

  struct stat st {};
  ASSERT_EQ(::stat(kc.itemPath("svc", "acct").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(kc.remove("svc", "acct"), keychain_status::kSuccess);
  EXPECT_EQ(kc.remove("svc", "acct"), keychain_status::kItemNotFound);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velnor::platform
