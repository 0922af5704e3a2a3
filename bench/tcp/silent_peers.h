#pragma once
// The host-wide cap on unsent socket bytes seen from outside: sockets to a peer that never reads,
// written in turn until every one has ended, and the host's peak resident size meanwhile.

#include <cstdint>

#include "bench/tcp/bridge_links.h"

namespace velnor::bench {

struct SilentPeerFigures {
  int sockets = 0;
  int endedByHostCap = 0;    // "... for all sockets"
  int endedBySocketCap = 0;  // the socket's own limit
  long startKiB = 0;         // resident size with the sockets open
  long peakKiB = 0;          // VmHWM at the end
  bool ok = false;           // every socket ended with a write-overflow
};

// Opens `sockets` sockets through `link` (a fresh host) to `port`, then writes 1 MiB to each in
// turn until each has ended. Runs on the calling thread, which must be the link's only reader.
SilentPeerFigures writeUntilEnded(FrameLink& link, std::uint16_t port, int sockets);

}  // namespace velnor::bench
