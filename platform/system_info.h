#pragma once

#include <string>

namespace velnor::platform {

// The running system's version text: VERSION_ID of /etc/os-release ("12"), else the kernel
// release from uname ("6.1.0-18-amd64"), else "". Read once per process. Thread safety: any
// thread.
std::string systemVersion();

// VERSION_ID from os-release text; "" when absent. Quotes around the value are removed.
std::string osReleaseVersionId(const std::string& osReleaseText);

}  // namespace velnor::platform
