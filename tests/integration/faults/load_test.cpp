// A short load run in CI: many shells printing at once and transfers on a few sessions in one
// host lose nothing, every session and transfer reports its end once, and what the host took it
// gives back. bench/load runs the full size and prints the figures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tests/fixtures/ssh_servers.h"
#include "tests/integration/faults/load_run.h"

namespace velnor::testing {
namespace {

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = serversUnavailable()) GTEST_SKIP() << *why;
    SshdOptions options;
    options.maxStartups = 250;
    options.maxSessions = 20;
    options.logLevel = "ERROR";
    sshd_ = std::make_unique<SshdServer>(options);
  }
  LoadResult run(const LoadPlan& plan) {
    auto result = runLoad(plan, sshd_->port());
    std::printf("load: %.1f s, RSS %.1f MB -> peak %.1f MB -> after %.1f MB, threads %d -> %d -> %d\n", result.seconds,
                megabytes(result.baseline.rssKb), megabytes(result.peak.peakRssKb), megabytes(result.after.rssKb),
                result.baseline.threads, result.peak.threads, result.after.threads);
    for (const auto& problem : result.problems) ADD_FAILURE() << problem;
    EXPECT_EQ(result.shellsWhole, plan.shells);
    EXPECT_EQ(result.transfersWhole, plan.transfers);
    EXPECT_EQ(result.finalStatuses, plan.shells + plan.transferSessions);
    EXPECT_LE(result.after.threads, result.baseline.threads);
    EXPECT_LE(result.after.fds, result.baseline.fds);
    return result;
  }

  std::unique_ptr<SshdServer> sshd_;
};

TEST_F(LoadTest, ShellsAndTransfersAtOnceLoseNothing) {
  LoadPlan plan;
  plan.shells = 40;
  plan.linesPerShell = 5000;
  plan.transferSessions = 3;
  plan.transfers = 9;
  plan.transferBytes = std::size_t{4} << 20;
  run(plan);
}

// 200 shells bring as many threads: their memory must not stay with the allocator.
TEST_F(LoadTest, MemoryGoesBackAfterLoad) {
  LoadPlan plan;
  plan.settleMemory = true;
  plan.linesPerShell = 2000;
  plan.transfers = 10;
  plan.transferBytes = std::size_t{2} << 20;
  const auto result = run(plan);
  EXPECT_LE(result.after.rssKb, memoryTargetKb(result.baseline.rssKb))
      << "RSS " << result.baseline.rssKb << " kB before, " << result.after.rssKb << " kB after";
}

}  // namespace
}  // namespace velnor::testing
