#pragma once
// The network of a fault test, made by the test itself: the test process moves into network
// and mount namespaces of its own, where its SSH servers listen; the host runs in a second
// namespace, joined to the first by two veth pairs (one to the target, one to the jump host),
// so a fault on a link or a mount touches nothing outside the test.
//
//   test ns (servers)            host ns (velnor)
//   s0 10.77.1.2  <-- veth -->   c0 10.77.1.1   default route: the target's link
//   s1 10.77.2.2  <-- veth -->   c1 10.77.2.1   the jump host's link

#include <optional>
#include <string>
#include <vector>

namespace velnor::testing {

enum class Link { target, jump };

// Moves the calling process into new network and mount namespaces. Only while it has one
// thread (a gtest Environment's SetUp). Why it failed, or none.
std::optional<std::string> enterOwnNamespaces();

// Runs a shell command line; its exit status (output discarded).
int shell(const std::string& command);

// Thread safety: one thread.
class FaultNet {
 public:
  static constexpr const char* kTargetAddress = "10.77.1.2";
  static constexpr const char* kJumpAddress = "10.77.2.2";

  // Throws std::runtime_error when the links cannot be made.
  FaultNet();
  ~FaultNet();
  FaultNet(const FaultNet&) = delete;
  FaultNet& operator=(const FaultNet&) = delete;

  // What starts a program inside the host's namespace: put before its argv.
  std::vector<std::string> hostWrapper() const;
  // The interface down on the host's side (the peer loses its carrier too), and up again with
  // its routes.
  void down(Link link);
  void up(Link link);
  // Every packet towards the host dropped while the interfaces stay up: a path that died
  // silently.
  void stall(Link link);
  void unstall(Link link);
  // Both directions of every link limited to `mbit`, so that a transfer lasts long enough to be
  // hit in its middle.
  void limitRate(int mbit);

 private:
  void remove();
  void shape(const std::string& device, bool inHostNs, const std::string& qdisc);
  std::string rateQdisc() const;

  static inline int instances_ = 0;
  std::string hostNs_;
  int mbit_ = 0;
};

}  // namespace velnor::testing
