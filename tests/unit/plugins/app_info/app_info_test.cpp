#include <gtest/gtest.h>

#include "platform/system_info.h"
#include "plugins/app_info/app_info_plugin.h"
#include "tests/unit/plugins/plugin_harness.h"

namespace velnor::plugins {
namespace {

TEST(AppInfo, MajorVersionTable) {
  const struct {
    const char* version;
    std::int64_t major;
  } cases[] = {{"17.4.1", 17},        {"18", 18}, {"", 0},     {"12", 12}, {"abc", 0},
               {"6.1.0-18-amd64", 6}, {"..5", 5}, {"7a.1", 0}, {".", 0},   {"99999999999999999999", 0}};
  for (const auto& c : cases) EXPECT_EQ(AppInfoPlugin::majorVersion(c.version), c.major) << c.version;
}

TEST(AppInfo, FixedShape) {
  EXPECT_EQ(bridge::json::serialize(AppInfoPlugin::info(std::nullopt, "")),
            R"({"version":"?","platform":"ios","packaged":true,"sdk":0,"installer":""})");

  testing::PluginHarness harness;
  auto plugin = std::make_shared<AppInfoPlugin>(harness.context());
  auto a = testing::PluginHarness::call(*plugin, "get");
  ASSERT_TRUE(a.resolved);
  EXPECT_EQ(a.data.at("version").as_string(), VELNOR_EXPECTED_VERSION);
  EXPECT_EQ(a.data.at("sdk").as_int64(), AppInfoPlugin::majorVersion(platform::systemVersion()));
  EXPECT_GT(a.data.at("sdk").as_int64(), 0);
}

}  // namespace
}  // namespace velnor::plugins
