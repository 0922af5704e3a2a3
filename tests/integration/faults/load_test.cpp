// A short load run in CI: many shells printing at once and transfers on a few sessions in one
// host lose nothing, and every session and transfer reports its end once. bench/load runs the
// full size and prints the figures.
#include <gtest/gtest.h>

#include "tests/fixtures/ssh_servers.h"
#include "tests/integration/faults/load_run.h"

namespace velnor::testing {
namespace {

TEST(LoadTest, ShellsAndTransfersAtOnceLoseNothing) {
  if (auto why = serversUnavailable()) GTEST_SKIP() << *why;
  SshdOptions options;
  options.maxStartups = 200;
  options.maxSessions = 20;
  options.logLevel = "ERROR";
  SshdServer sshd(options);
  LoadPlan plan;
  plan.shells = 40;
  plan.linesPerShell = 5000;
  plan.transferSessions = 3;
  plan.transfers = 9;
  plan.transferBytes = std::size_t{4} << 20;
  const auto result = runLoad(plan, sshd.port());
  for (const auto& problem : result.problems) ADD_FAILURE() << problem;
  EXPECT_EQ(result.shellsWhole, plan.shells);
  EXPECT_EQ(result.transfersWhole, plan.transfers);
  EXPECT_EQ(result.finalStatuses, plan.shells + plan.transferSessions);
  EXPECT_LE(result.after.threads, result.baseline.threads);
  EXPECT_LE(result.after.fds, result.baseline.fds);
}

}  // namespace
}  // namespace velnor::testing
