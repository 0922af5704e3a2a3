#include "tests/integration/faults/fault_net.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace velnor::testing {

namespace {

void must(const std::string& command) {
  if (shell(command) != 0) throw std::runtime_error("failed: " + command);
}

const char* hostSide(Link link) { return link == Link::target ? "c0" : "c1"; }
const char* serverSide(Link link) { return link == Link::target ? "s0" : "s1"; }

}  // namespace

std::optional<std::string> enterOwnNamespaces() {
  if (::geteuid() != 0) return std::string("network namespaces need root");
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  // Mounts made here (tmpfs folders, the named namespace's file) stay here.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mount: ") + std::strerror(errno);
  // Named namespaces are files under /run/netns: a folder of this mount namespace's own keeps
  // them off the machine, and they go with the test process.
  std::error_code ignored;
  std::filesystem::create_directories("/run/netns", ignored);
  if (::mount("tmpfs", "/run/netns", "tmpfs", 0, "size=1m,mode=0755") != 0)
    return std::string("mount /run/netns: ") + std::strerror(errno);
  if (shell("ip link set lo up") != 0) return std::string("ip link set lo up failed");
  return std::nullopt;
}

int shell(const std::string& command) {
  const std::string quiet = "(" + command + ") >/dev/null 2>&1";
  const int status = std::system(quiet.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each instance names its namespace anew: an earlier one's may still be going away.
FaultNet::FaultNet() : hostNs_("velnor-faults-" + std::to_string(::getpid()) + "-" + std::to_string(instances_++)) {
  try {
    must("ip netns add " + hostNs_);
    const std::string in = "ip -n " + hostNs_ + " ";
    must(in + "link set lo up");
    must("ip link add s0 type veth peer name c0 netns " + hostNs_);
    must("ip link add s1 type veth peer name c1 netns " + hostNs_);
    must("ip addr add 10.77.1.2/24 dev s0 && ip addr add 10.77.2.2/24 dev s1");
    must("ip link set s0 up && ip link set s1 up");
    must(in + "addr add 10.77.1.1/24 dev c0 && " + in + "addr add 10.77.2.1/24 dev c1");
    up(Link::target);
    up(Link::jump);
  } catch (...) {
    remove();
    throw;
  }
}

FaultNet::~FaultNet() { remove(); }

// The veth pairs go at once with their end here; the namespace's own end may take a moment.
void FaultNet::remove() { shell("ip link del s0; ip link del s1; ip netns del " + hostNs_); }

std::vector<std::string> FaultNet::hostWrapper() const {
  return {"/usr/bin/nsenter", "--net=/run/netns/" + hostNs_, "--"};
}

void FaultNet::down(Link link) { must("ip -n " + hostNs_ + " link set " + hostSide(link) + " down"); }

void FaultNet::up(Link link) {
  must("ip -n " + hostNs_ + " link set " + hostSide(link) + " up");
  // The default route went with the interface; a path the monitor sees needs it back.
  if (link == Link::target) must("ip -n " + hostNs_ + " route replace default via 10.77.1.2 dev c0");
}

void FaultNet::shape(const std::string& device, bool inHostNs, const std::string& qdisc) {
  // No qdisc: back to the default (deleting one that is not there fails harmlessly).
  const std::string command =
      qdisc.empty() ? "qdisc del dev " + device + " root || true" : "qdisc replace dev " + device + " root " + qdisc;
  must((inHostNs ? "tc -n " + hostNs_ + " " : std::string("tc ")) + command);
}

std::string FaultNet::rateQdisc() const {
  return mbit_ > 0 ? "tbf rate " + std::to_string(mbit_) + "mbit burst 256kb latency 200ms" : "";
}

// A token bucket smaller than any packet lets nothing through, and the interfaces stay up. Only
// the server's side drops: the host's packets still leave and are retransmitted as over a path
// that died somewhere in the middle, where a drop on its own side would be reported to its TCP.
void FaultNet::stall(Link link) { shape(serverSide(link), false, "tbf rate 8kbit burst 16 limit 16"); }

void FaultNet::unstall(Link link) { shape(serverSide(link), false, rateQdisc()); }

void FaultNet::limitRate(int mbit) {
  mbit_ = mbit;
  for (const Link link : {Link::target, Link::jump}) {
    shape(hostSide(link), true, rateQdisc());
    shape(serverSide(link), false, rateQdisc());
  }
}

}  // namespace velnor::testing
