/*
 * Works out which interfaces carry a usable default route and reports when that answer changes.
 * Reading a path takes two kernel dumps over a fresh netlink socket, links and then routes, which
 * are joined by interface index, sorted and filtered. The monitor's thread uses a second socket
 * only as an alarm: a message there leads to a new full read after a settling time, and a path
 * that differs from the last is posted to the caller's queue. Stopping goes through an eventfd,
 * and the state shared with queued work lives in its own object, so that work may outlive the
 * monitor.
 */
#include "platform/netmon/netlink_path_monitor.h"

#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>
#include <vector>

#include "platform/files.h"
#include "platform/thread_start.h"
#include "platform/unique_fd.h"

namespace velnor::platform {

namespace {

Error systemError(const char* what) { return Error{std::string(what) + ": " + errnoText(errno), errno}; }

struct Link {
  std::string name;
  unsigned flags = 0;
  unsigned arpType = 0;
};

struct DefaultRoute {
  int ifindex = 0;
  std::uint32_t metric = 0;
  int family = 0;
};

// With groups 0 the socket gets only answers to its own requests. nl_pid stays 0, so the kernel
// picks a free address and several sockets can be open at once.
Result<UniqueFd> openRouteSocket(unsigned groups) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return systemError("netlink socket");
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return systemError("netlink bind");
  return fd;
}

// Sends one dump request and hands every answer message to `onMessage`.
template <class OnMessage>
Result<void> dump(int fd, std::uint16_t type, std::uint16_t answerType, std::uint32_t seq, OnMessage&& onMessage) {
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  // Counts padding too: a 16-byte header, the 1-byte family and 3 bytes to align make 20.
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = seq;
  request.body.rtgen_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return systemError("netlink send");

  std::vector<char> buffer(std::size_t{64} * 1024);
  for (;;) {
    ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return systemError("netlink receive");
    }
    auto remaining = static_cast<unsigned>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      if (header->nlmsg_seq != seq) continue;
      if (header->nlmsg_type == NLMSG_DONE) return {};
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Error{"netlink: short error message"};
        // Zero is an acknowledgement, not a failure.
        if (err->error == 0) continue;
        // The kernel sends errno negated: -13 becomes 13, which systemError then reads.
        errno = -err->error;
        return systemError("netlink dump");
      }
      if (header->nlmsg_type == answerType) onMessage(header);
    }
  }
}

// Maps interface index to link. When status comes back as an error the map may be partial, so
// callers check status first.
std::map<int, Link> parseLinks(int fd, std::uint32_t seq, Result<void>& status) {
  std::map<int, Link> links;
  status = dump(fd, RTM_GETLINK, RTM_NEWLINK, seq, [&](nlmsghdr* header) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
    Link link;
    link.flags = info->ifi_flags;
    link.arpType = info->ifi_type;
    int length = static_cast<int>(IFLA_PAYLOAD(header));
    for (auto* attr = IFLA_RTA(info); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
      if (attr->rta_type != IFLA_IFNAME) continue;
      const char* text = static_cast<const char*>(RTA_DATA(attr));
      // The payload normally counts the terminating zero, so eth0 arrives as 5 bytes and 4 are
      // kept; strnlen also bounds a name without one.
      link.name.assign(text, strnlen(text, RTA_PAYLOAD(attr)));
    }
    links[info->ifi_index] = std::move(link);
  });
  return links;
}

std::vector<DefaultRoute> parseDefaultRoutes(int fd, std::uint32_t seq, Result<void>& status) {
  std::vector<DefaultRoute> routes;
  status = dump(fd, RTM_GETROUTE, RTM_NEWROUTE, seq, [&](nlmsghdr* header) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
    // Prefix length 0 matches every destination. Types such as blackhole or unreachable lead
    // nowhere and do not count.
    if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return;
    if (route->rtm_family != AF_INET && route->rtm_family != AF_INET6) return;
    // The header has only 8 bits for the table; RTA_TABLE, when present, carries the full number
    // and replaces it. Attributes come in no fixed order, so the table is judged after the loop.
    std::uint32_t table = route->rtm_table;
    std::uint32_t metric = 0;
    std::vector<int> interfaces;
    int length = static_cast<int>(RTM_PAYLOAD(header));
    for (auto* attr = RTM_RTA(route); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
      const auto payload = RTA_PAYLOAD(attr);
      if (attr->rta_type == RTA_TABLE && payload >= sizeof(std::uint32_t)) {
        std::memcpy(&table, RTA_DATA(attr), sizeof table);
      } else if (attr->rta_type == RTA_PRIORITY && payload >= sizeof(std::uint32_t)) {
        std::memcpy(&metric, RTA_DATA(attr), sizeof metric);
      } else if (attr->rta_type == RTA_OIF && payload >= sizeof(int)) {
        int index = 0;
        std::memcpy(&index, RTA_DATA(attr), sizeof index);
        interfaces.push_back(index);
      } else if (attr->rta_type == RTA_MULTIPATH) {
        auto* hop = static_cast<rtnexthop*>(RTA_DATA(attr));
        auto left = static_cast<int>(payload);
        while (RTNH_OK(hop, left)) {
          if ((hop->rtnh_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) == 0) interfaces.push_back(hop->rtnh_ifindex);
          // left must shrink before hop moves on, because both steps use the current hop's length;
          // it is rounded up to the 4-byte alignment of the next entry.
          left -= static_cast<int>(RTNH_ALIGN(hop->rtnh_len));
          hop = RTNH_NEXT(hop);
        }
      }
    }
    if (table != RT_TABLE_MAIN || (route->rtm_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) != 0) return;
    for (int index : interfaces) routes.push_back(DefaultRoute{index, metric, route->rtm_family});
  });
  return routes;
}

// First line without its newline, or an empty string if the file cannot be read, which then
// matches no number.
std::string readSmallFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

}  // namespace

std::string_view interfaceTypeName(InterfaceType type) {
  switch (type) {
    case InterfaceType::wifi:
      return "wifi";
    case InterfaceType::cellular:
      return "cellular";
    case InterfaceType::wiredEthernet:
      return "wiredEthernet";
    case InterfaceType::loopback:
      return "loopback";
    case InterfaceType::other:
      break;
  }
  return "other";
}

InterfaceType interfaceTypeOf(const std::string& name, int ifindex, unsigned arpType) {
  // Kernel names never hold a slash; refuse anything that could leave the folder anyway.
  bool plainName = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
  if (plainName) {
    const std::filesystem::path dir = std::filesystem::path("/sys/class/net") / name;
    std::error_code ec;
    // Interface names repeat between network namespaces, so sysfs is believed only if its index
    // matches: an eth0 with index 2 there says nothing about an eth0 with index 5 here.
    if (readSmallFile(dir / "ifindex") == std::to_string(ifindex)) {
      // Tested before the type number, because wireless links normally report ARPHRD_ETHER too.
      if (std::filesystem::exists(dir / "wireless", ec) || std::filesystem::exists(dir / "phy80211", ec))
        return InterfaceType::wifi;
      if (name == "lo") return InterfaceType::loopback;
      const std::string type = readSmallFile(dir / "type");
      if (type == std::to_string(ARPHRD_ETHER)) return InterfaceType::wiredEthernet;
      if (type == std::to_string(ARPHRD_LOOPBACK)) return InterfaceType::loopback;
      return InterfaceType::other;
    }
  }
  // sysfs belongs to another network namespace: the link's own type is all we know.
  if (name == "lo" || arpType == ARPHRD_LOOPBACK) return InterfaceType::loopback;
  if (arpType == ARPHRD_ETHER) return InterfaceType::wiredEthernet;
  return InterfaceType::other;
}

Result<NetworkPath> readNetworkPath() {
  auto socket = openRouteSocket(0);
  if (!socket) return socket.error();
  // The kernel answers dumps at once; a bound keeps a broken kernel from hanging the caller.
  const timeval limit{2, 0};
  ::setsockopt(socket->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  Result<void> status;
  auto links = parseLinks(socket->get(), 1, status);
  if (!status) return status.error();
  auto routes = parseDefaultRoutes(socket->get(), 2, status);
  if (!status) return status.error();

  std::stable_sort(routes.begin(), routes.end(), [](const DefaultRoute& a, const DefaultRoute& b) {
    // Example: metrics 600 (IPv4), 100 (IPv6) and 100 (IPv4) come out as 100 IPv4, 100 IPv6, 600
    // IPv4.
    return std::tie(a.metric, a.family) < std::tie(b.metric, b.family);  // AF_INET sorts before AF_INET6
  });
  NetworkPath path;
  std::vector<int> seen;
  for (const auto& route : routes) {
    auto link = links.find(route.ifindex);
    // The two dumps are not one snapshot, so a route may name a link the first did not list.
    if (link == links.end()) continue;
    // IFF_UP is the administrator's setting and IFF_RUNNING the working state; an unplugged cable
    // typically clears only the second.
    const unsigned up = IFF_UP | IFF_RUNNING;
    if ((link->second.flags & up) != up) continue;
    if (std::find(seen.begin(), seen.end(), route.ifindex) != seen.end()) continue;
    seen.push_back(route.ifindex);
    path.availableInterfaces.push_back(
        NetworkInterface{interfaceTypeOf(link->second.name, route.ifindex, link->second.arpType), link->second.name});
  }
  path.satisfied = !path.availableInterfaces.empty();
  return path;
}

// Held by shared_ptr in each queued block as well as in the monitor, so a block that runs late
// still finds valid state.
struct NetlinkPathMonitor::Shared {
  std::shared_ptr<SerialQueue> queue;
  Handler handler;
  std::atomic<bool> cancelled{false};
  std::mutex delivering;  // held while the handler runs, so cancel() can wait it out

  // Runs on the queue.
  void deliver(const NetworkPath& path) {
    std::lock_guard lock(delivering);
    // Checked under the lock: once cancel() has set the flag and then taken this lock, no handler
    // can start.
    if (!cancelled.load()) handler(path);
  }
};

NetlinkPathMonitor::~NetlinkPathMonitor() { cancel(); }

void NetlinkPathMonitor::start(std::shared_ptr<SerialQueue> queue, Handler handler) {
  std::lock_guard lock(mutex_);
  // shared_ is never reset, so a monitor starts once; start() after a cancel() of a started
  // monitor does nothing.
  if (shared_) return;
  shared_ = std::make_shared<Shared>();
  shared_->queue = std::move(queue);
  shared_->handler = std::move(handler);

  // Subscribed before the first path is read, so a change during that read waits in the socket
  // instead of being missed.
  auto socket = openRouteSocket(RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!socket || stop.get() < 0) {
    // Without netlink there is nothing to watch: report one unsatisfied path and stay quiet.
    auto shared = shared_;
    shared->queue->async([shared] { shared->deliver(NetworkPath{}); });
    return;
  }
  stopFd_ = stop.release();
  int netlinkFd = socket->release();
  int stopFd = stopFd_;
  // A fault ends the watch; the path last reported stands.
  thread_ = startThread("velnor-netmon", [this, netlinkFd, stopFd] { watch(netlinkFd, stopFd); });
}

void NetlinkPathMonitor::cancel() {
  std::thread thread;
  std::shared_ptr<Shared> shared;
  {
    std::lock_guard lock(mutex_);
    shared = shared_;
    if (shared_) shared_->cancelled.store(true);
    if (stopFd_ >= 0) {
      // watch() polls the eventfd but does not read it, so it stays readable and each later poll
      // there sees the stop.
      std::uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(stopFd_, &one, sizeof one);
    }
    // Moved out so the join runs without mutex_, which watch() needs when it begins; joining under
    // the lock could deadlock.
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
  // A handler already running finishes before cancel() returns; none starts after. From the
  // handler itself there is nothing to wait for.
  if (shared && !shared->queue->isCurrent()) {
    std::lock_guard waitForHandler(shared->delivering);
  }
  std::lock_guard lock(mutex_);
  if (stopFd_ >= 0) ::close(stopFd_);
  stopFd_ = -1;
}

void NetlinkPathMonitor::watch(int netlinkFd, int stopFd) {
  UniqueFd netlink(netlinkFd);
  std::shared_ptr<Shared> shared;
  {
    std::lock_guard lock(mutex_);
    shared = shared_;
  }
  // A change arrives as a burst of messages (a link going down drops several routes): wait for
  // this much quiet before reading the path, so half-done states are not reported.
  constexpr auto kSettle = std::chrono::milliseconds(50);
  // Caps the wait when messages keep coming: a change at 499 ms allows one more 50 ms wait, so the
  // next read starts after about 550 ms at most.
  constexpr auto kMaxSettle = std::chrono::milliseconds(500);
  enum class Wake { change, quiet, stop };
  std::vector<char> sink(std::size_t{64} * 1024);
  // Only "something changed" matters, so the messages are read and dropped. An overrun
  // (ENOBUFS, shown by poll as POLLERR) means the same: the path is read afresh anyway.
  auto drain = [&] {
    for (;;) {
      const ssize_t got = ::recv(netlink.get(), sink.data(), sink.size(), MSG_DONTWAIT);
      if (got > 0 || (got < 0 && (errno == ENOBUFS || errno == EINTR))) continue;
      return;
    }
  };
  auto wait = [&](int timeoutMs) {
    for (;;) {
      pollfd fds[2] = {{netlink.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
      int ready = ::poll(fds, 2, timeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      // Stop is tested first and wins over a pending change. POLLERR is left out, since it means
      // an overrun and goes to drain().
      if (ready < 0 || fds[1].revents != 0 || (fds[0].revents & (POLLNVAL | POLLHUP)) != 0) return Wake::stop;
      if (ready == 0) return Wake::quiet;
      drain();
      return Wake::change;
    }
  };

  std::optional<NetworkPath> last;
  for (;;) {
    auto read = readNetworkPath();
    // A failed read counts as an unsatisfied path.
    NetworkPath current = read ? std::move(*read) : NetworkPath{};
    // last is empty at first, so the first path is posted even when unsatisfied.
    if (!last || *last != current) {
      last = current;
      shared->queue->async([shared, current] { shared->deliver(current); });
    }
    if (wait(-1) == Wake::stop) return;
    const auto begin = std::chrono::steady_clock::now();
    for (;;) {
      Wake wake = wait(static_cast<int>(kSettle.count()));
      if (wake == Wake::stop) return;
      if (wake == Wake::quiet || std::chrono::steady_clock::now() - begin > kMaxSettle) break;
    }
  }
}

}  // namespace velnor::platform
