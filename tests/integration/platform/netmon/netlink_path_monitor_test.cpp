// The rtnetlink path source against the real kernel, inside a network namespace of the test's
// own (with its own sysfs), so the machine's network is never touched. Needs root.
#include "platform/netmon/netlink_path_monitor.h"

#include <gtest/gtest.h>
#include <linux/if_arp.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velnor::platform {
namespace {

using namespace std::chrono_literals;

std::string namespaceError;

// Moves the whole (still single-threaded) test process into new network and mount namespaces
// and mounts a sysfs that shows the new network namespace.
class NetworkNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    if (geteuid() != 0) {
      namespaceError = "needs root";
      return;
    }
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      namespaceError = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
      namespaceError = std::string("mount: ") + std::strerror(errno);
    }
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new NetworkNamespace);

void sh(const std::string& command) {
  const std::string quiet = command + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(quiet.c_str()), 0) << command;
}

// Collects the monitor's updates.
class Updates {
 public:
  void add(const NetworkPath& path) {
    {
      std::lock_guard lock(mutex_);
      paths_.push_back(path);
    }
    cv_.notify_all();
  }
  // Waits until the latest update equals `expected`.
  bool waitFor(const NetworkPath& expected, std::chrono::milliseconds limit = 3s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return !paths_.empty() && paths_.back() == expected; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return paths_.size();
  }
  std::vector<NetworkPath> all() {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<NetworkPath> paths_;
};

const NetworkPath kUnsatisfied{false, {}};
NetworkPath over(InterfaceType type, std::string name) { return NetworkPath{true, {{type, std::move(name)}}}; }

class NetlinkPathMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(namespaceError.empty()) << namespaceError;
    // A clean slate: only lo exists in a fresh namespace; drop what earlier tests made.
    std::system("ip link del va >/dev/null 2>&1; ip link del wa >/dev/null 2>&1; ip link set lo down");
    sh("ip link add va type veth peer name vb");
    sh("ip addr add 10.9.0.1/24 dev va");
    sh("ip link set vb up");
    sh("ip link set va up");
  }
  void TearDown() override { monitor_.cancel(); }

  void start() {
    monitor_.start(queue_, [this](const NetworkPath& path) { updates_.add(path); });
  }

  Dispatcher dispatcher_{2};
  std::shared_ptr<SerialQueue> queue_ = std::make_shared<SerialQueue>(dispatcher_, "za.zivuru.zed.network");
  NetlinkPathMonitor monitor_;
  Updates updates_;
};

TEST_F(NetlinkPathMonitorTest, ReadsTheDefaultRouteInterface) {
  auto path = readNetworkPath();
  ASSERT_TRUE(path.ok()) << path.error().message;
  EXPECT_EQ(*path, kUnsatisfied);  // an address, but no default route

  sh("ip route add default via 10.9.0.2 dev va");
  path = readNetworkPath();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, over(InterfaceType::wiredEthernet, "va"));
}

TEST_F(NetlinkPathMonitorTest, LowestMetricFirst) {
  sh("ip link add wa type veth peer name wb");
  sh("ip addr add 10.8.0.1/24 dev wa");
  sh("ip link set wb up");
  sh("ip link set wa up");
  sh("ip route add default via 10.9.0.2 dev va metric 200");
  sh("ip route add default via 10.8.0.2 dev wa metric 100");
  auto path = readNetworkPath();
  ASSERT_TRUE(path.ok());
  const NetworkPath expected{true, {{InterfaceType::wiredEthernet, "wa"}, {InterfaceType::wiredEthernet, "va"}}};
  EXPECT_EQ(*path, expected);
}

TEST_F(NetlinkPathMonitorTest, FollowsRoutesAndLinks) {
  start();
  ASSERT_TRUE(updates_.waitFor(kUnsatisfied));  // the first update is the current path

  sh("ip route add default via 10.9.0.2 dev va");
  ASSERT_TRUE(updates_.waitFor(over(InterfaceType::wiredEthernet, "va")));

  // The peer going down takes the carrier away: the route stays, but is not usable.
  sh("ip link set vb down");
  ASSERT_TRUE(updates_.waitFor(kUnsatisfied));
  sh("ip link set vb up");
  ASSERT_TRUE(updates_.waitFor(over(InterfaceType::wiredEthernet, "va")));

  sh("ip route del default");
  ASSERT_TRUE(updates_.waitFor(kUnsatisfied));
  sh("ip route add default via 10.9.0.2 dev va");
  ASSERT_TRUE(updates_.waitFor(over(InterfaceType::wiredEthernet, "va")));

  // The interface itself going down drops its routes for good: coming up again changes
  // nothing, so the next update is the one a new default route over lo brings.
  sh("ip link set va down");
  ASSERT_TRUE(updates_.waitFor(kUnsatisfied));
  const auto down = updates_.count();
  sh("ip link set va up");
  sh("ip link set lo up");
  sh("ip route add default dev lo");
  ASSERT_TRUE(updates_.waitFor(over(InterfaceType::loopback, "lo")));
  EXPECT_EQ(updates_.count(), down + 1) << "an update came between";

  // Consecutive updates always differ: unrelated changes are not reported.
  const auto paths = updates_.all();
  for (std::size_t i = 1; i < paths.size(); ++i) EXPECT_NE(paths[i], paths[i - 1]) << i;
}

TEST_F(NetlinkPathMonitorTest, UnrelatedChangesAndCancelSendNothing) {
  sh("ip route add default via 10.9.0.2 dev va");
  start();
  ASSERT_TRUE(updates_.waitFor(over(InterfaceType::wiredEthernet, "va")));
  const auto before = updates_.count();
  sh("ip addr add 10.9.0.7/24 dev va");
  sh("ip route add 10.77.0.0/16 via 10.9.0.2");
  // A change that does count comes after them: its update must be the next one.
  sh("ip link set lo up");
  sh("ip route add default dev lo metric 50");
  const NetworkPath both{true, {{InterfaceType::wiredEthernet, "va"}, {InterfaceType::loopback, "lo"}}};
  ASSERT_TRUE(updates_.waitFor(both));
  EXPECT_EQ(updates_.count(), before + 1);

  // A second monitor sees the next change; the cancelled one must not report it.
  Updates seen;
  NetlinkPathMonitor witness;
  witness.start(queue_, [&](const NetworkPath& path) { seen.add(path); });
  ASSERT_TRUE(seen.waitFor(both));
  monitor_.cancel();
  monitor_.cancel();  // idempotent
  sh("ip route del default dev lo");
  ASSERT_TRUE(seen.waitFor(over(InterfaceType::wiredEthernet, "va")));
  witness.cancel();
  EXPECT_EQ(updates_.count(), before + 1);
}

// A burst larger than the socket's buffer overruns it (ENOBUFS); the monitor must keep going.
TEST_F(NetlinkPathMonitorTest, SurvivesAnOverrunBurst) {
  start();
  ASSERT_TRUE(updates_.waitFor(kUnsatisfied));
  // Named after the process: other test runs may use the same folder at the same time.
  const std::string batch = ::testing::TempDir() + "velnor-netmon-routes-" + std::to_string(::getpid());
  {
    FILE* file = std::fopen(batch.c_str(), "w");
    ASSERT_NE(file, nullptr);
    for (int i = 0; i < 40000; ++i) std::fprintf(file, "route add 10.%d.%d.0/24 via 10.9.0.2\n", 16 + i / 256, i % 256);
    std::fclose(file);
  }
  sh("ip -batch " + batch);
  sh("ip route flush proto boot");
  std::remove(batch.c_str());
  sh("ip route add default via 10.9.0.2 dev va");
  EXPECT_TRUE(updates_.waitFor(over(InterfaceType::wiredEthernet, "va")));
}

}  // namespace
}  // namespace velnor::platform
