/*
 * Fills a host with unsent data until it gives up on each socket, then reports which limit ended
 * them and how far resident memory rose. One write call is outstanding at a time. The loop that
 * waits for its answer also collects the sockets' end events, and the map it fills decides which
 * sockets still get data and when the rounds stop.
 */
#include "bench/tcp/silent_peers.h"

#include <cstddef>
#include <fstream>
#include <map>
#include <string>

#include "bench/tcp/bench_clients.h"
#include "bridge/json.h"

namespace velnor::bench {
namespace {

namespace json = boost::json;

// `field` needs its colon: std::stol parses what follows, skipping the padding and stopping before
// the unit. Gives -1 when no line matches.
long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// Base64 of 1 MiB less one byte of zeros, built without encoding them.
std::string chunk() { return std::string((std::size_t{1} << 20) / 3 * 4, 'A'); }

}  // namespace

SilentPeerFigures writeUntilEnded(FrameLink& link, std::uint16_t port, int sockets) {
  SilentPeerFigures f;
  f.sockets = sockets;
  if (!link.receive() || !openSockets(link, port, sockets)) return f;  // hello, then the sockets
  f.startKiB = statusKiB(link.hostPid(), "VmRSS:");
  std::map<std::string, std::string> ended;  // session id -> detail
  const std::string data = chunk();
  int id = 1000000;
  // Reads frames until the answer to call `waitId`; notes every socket that ended meanwhile.
  const auto pumpUntil = [&](int waitId) {
    while (auto text = link.receive()) {
      const json::value v = json::parse(*text);
      const auto& frame = v.as_object();
      const auto type = frame.at("type").as_string();
      if ((type == "resolve" || type == "reject") && frame.contains("id") && frame.at("id").as_int64() == waitId) {
        return type == "resolve";
      }
      if (type == "event" && frame.at("event").as_string() == "tcpStatus") {
        const auto& d = frame.at("data").as_object();
        if (d.at("state").as_string() != "ready") {
          // Keyed by session, so repeated events for one socket count once and the last detail
          // stands.
          ended[std::string(d.at("sessionId").as_string())] =
              d.contains("detail") ? std::string(d.at("detail").as_string()) : std::string();
        }
      }
    }
    return false;
  };
  for (int round = 0; static_cast<int>(ended.size()) < sockets; ++round) {
    if (round > 200) return f;  // a socket that never ends: the caps do not hold
    for (int i = 0; i < sockets; ++i) {
      const std::string sid = std::string("m").append(std::to_string(i));
      // Checked just before each write, since an earlier wait in this round may have recorded the
      // socket's end.
      if (ended.contains(sid)) continue;
      const json::object frame{{"type", "call"},
                               {"id", ++id},
                               {"plugin", "Tcp"},
                               {"method", "write"},
                               {"options", {{"sessionId", sid}, {"data", data}}}};
      link.send(json::serialize(frame));
      if (!pumpUntil(id)) return f;
    }
  }
  // VmHWM is the kernel's high-water mark, so one reading at the end catches a peak that has
  // passed.
  f.peakKiB = statusKiB(link.hostPid(), "VmHWM:");
  f.ok = true;
  for (const auto& [sid, detail] : ended) {
    if (detail.find("for all sockets") != std::string::npos) {
      ++f.endedByHostCap;
    } else if (detail.find("write queue full") != std::string::npos) {
      ++f.endedBySocketCap;
    } else {
      // An end for another reason, or without a detail, fails the run.
      f.ok = false;
    }
  }
  return f;
}

}  // namespace velnor::bench
