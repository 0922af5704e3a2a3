#pragma once
// Network path over rtnetlink: satisfied when a main-table default route goes over an interface
// that is up and running; the interfaces are those routes' interfaces, lowest metric first.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/netmon/path_monitor.h"
#include "platform/result.h"

namespace velnor::platform {

// Reads the current path from the kernel (a link and a route dump) in the calling thread's
// network namespace. Errors carry the system's text.
Result<NetworkPath> readNetworkPath();

// The interface type of `name` (index `ifindex`, ARPHRD type `arpType`): sysfs first
// (wireless → wifi, Ethernet → wiredEthernet, lo → loopback), the link's own type when sysfs
// shows another namespace's device of that name.
InterfaceType interfaceTypeOf(const std::string& name, int ifindex, unsigned arpType);

// Watches rtnetlink on a thread of its own; updates are posted to the queue when the path
// differs from the last one delivered. Thread safety: any thread.
class NetlinkPathMonitor final : public PathMonitor {
 public:
  NetlinkPathMonitor() = default;
  ~NetlinkPathMonitor() override;  // cancel()
  NetlinkPathMonitor(const NetlinkPathMonitor&) = delete;
  NetlinkPathMonitor& operator=(const NetlinkPathMonitor&) = delete;

  void start(std::shared_ptr<SerialQueue> queue, Handler handler) override;
  void cancel() override;

 private:
  struct Shared;
  void watch(int netlinkFd, int stopFd);

  std::mutex mutex_;  // guards thread_, stopFd_, shared_
  std::thread thread_;
  int stopFd_ = -1;
  std::shared_ptr<Shared> shared_;
};

}  // namespace velnor::platform
