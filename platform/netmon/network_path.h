#pragma once
// The device's network path as the SSH plugin's monitor sees it.

#include <string>
#include <string_view>
#include <vector>

namespace velnor::platform {

enum class InterfaceType { wifi, cellular, wiredEthernet, loopback, other };

// The type's name as the web layer's interface keys spell it ("wifi", "wiredEthernet", ...).
std::string_view interfaceTypeName(InterfaceType type);

struct NetworkInterface {
  InterfaceType type = InterfaceType::other;
  std::string name;
  bool operator==(const NetworkInterface&) const = default;
};

// Thread safety: a plain value type.
struct NetworkPath {
  // A default route over an interface that is up exists.
  bool satisfied = false;
  // Interfaces carrying a usable default route, preferred first. Empty when not satisfied.
  std::vector<NetworkInterface> availableInterfaces;
  bool operator==(const NetworkPath&) const = default;
};

}  // namespace velnor::platform
