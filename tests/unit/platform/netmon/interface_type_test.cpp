// Naming an interface's type when sysfs has nothing to say about it.
#include <gtest/gtest.h>
#include <linux/if_arp.h>

#include "platform/netmon/netlink_path_monitor.h"

namespace velnor::platform {
namespace {

// No interface has this name and index, so the answer must come from the ARPHRD link type alone.
TEST(InterfaceType, FallsBackToTheLinkTypeWithoutMatchingSysfs) {
  EXPECT_EQ(interfaceTypeOf("no-such-if0", 999999, ARPHRD_ETHER), InterfaceType::wiredEthernet);
  EXPECT_EQ(interfaceTypeOf("no-such-if0", 999999, ARPHRD_LOOPBACK), InterfaceType::loopback);
  EXPECT_EQ(interfaceTypeOf("no-such-if0", 999999, ARPHRD_NONE), InterfaceType::other);
  // A name that would climb out of a sysfs path must not change the outcome, nor must the empty
  // name below: both still get the type that follows from the link type.
  EXPECT_EQ(interfaceTypeOf("../../etc", 1, ARPHRD_NONE), InterfaceType::other);
  EXPECT_EQ(interfaceTypeOf("", 1, ARPHRD_ETHER), InterfaceType::wiredEthernet);
  EXPECT_EQ(interfaceTypeName(InterfaceType::wiredEthernet), "wiredEthernet");
  EXPECT_EQ(interfaceTypeName(InterfaceType::wifi), "wifi");
  EXPECT_EQ(interfaceTypeName(InterfaceType::loopback), "loopback");
  EXPECT_EQ(interfaceTypeName(InterfaceType::other), "other");
}

}  // namespace
}  // namespace velnor::platform
