// Socket speed side by side: a plain socket client, the plugin in-process, and the host over
// stdio and WebSocket, all against one local echo server in the same run. Then the host's memory:
// per open socket, and with sockets to a peer that never reads written until each has ended
// (the unsent bytes of all of them are capped).
//
//   tcp_bench [--velnor PATH] [--mib N] [--rounds N] [--sockets N] [--silent N]
//             [--clients plain,plugin,stdio,ws]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/tcp/bench_clients.h"
#include "bench/tcp/bridge_links.h"
#include "bench/tcp/silent_peers.h"
#include "tests/fixtures/tcp_peers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velnor::bench::EchoClient;

struct Settings {
  std::string velnor = VELNOR_BINARY_DIR "/host/velnor";
  std::uint64_t mib = 64;
  int rounds = 2000;
  int sockets = 1000;
  int silent = 20;                                // sockets to the peer that never reads
  std::string clients = "plain,plugin,stdio,ws";  // the rows to measure; "plain" is the reference
  bool wants(std::string_view client) const {
    // Commas around both sides make whole names match: "ws" is found in ",plain,ws," but not in
    // ",plain,wsx,". Spaces are not trimmed, so "plain, ws" does not select "ws".
    return ("," + clients + ",").find("," + std::string(client) + ",") != std::string::npos;
  }
};

struct Figures {
  std::string name;
  double mbPerSecond = 0;
  double p50us = 0;
  double p99us = 0;
};

// MB/s (10^6 bytes) of 64 KiB writes echoed back, with at most `window` bytes in flight.
double throughput(EchoClient& client, std::uint64_t total) {
  constexpr std::size_t kChunk = 65536;
  constexpr std::uint64_t kWindow = 4u << 20;
  std::string chunk(kChunk, '\0');
  for (std::size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<char>(i * 13 + 1);
  // The meter keeps counting across measurements, so the targets below are relative to this start
  // value.
  const std::uint64_t base = client.meter().total();
  const auto start = Clock::now();
  std::uint64_t sent = 0;
  while (sent < total) {
    // Flow control: from 4 MiB on, the next chunk waits until all but the last 4 MiB sent has come
    // back. At 4 MiB + 64 KiB sent, it waits for the first 64 KiB.
    if (sent >= kWindow && !client.meter().waitFor(base + sent - kWindow, 30s)) return 0;
    client.write(chunk);
    sent += kChunk;
  }
  if (!client.meter().waitFor(base + total, 60s)) return 0;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // 64 MiB is 67108864 bytes; echoed in 0.5 s, that gives 134.2 MB/s.
  return static_cast<double>(total) / seconds / 1e6;
}

// Round trips of 1-byte messages: p50 and p99 in microseconds.
std::pair<double, double> latency(EchoClient& client, int rounds) {
  std::vector<double> samples;
  for (int i = 0; i < rounds + 100; ++i) {
    // Read before the write: the echo could otherwise be counted already, and the wait would ask
    // for one byte too many.
    const std::uint64_t before = client.meter().total();
    const auto start = Clock::now();
    client.write("x");
    if (!client.meter().waitFor(before + 1, 10s)) return {0, 0};
    // The first 100 round trips only warm up the path, so `rounds` samples remain.
    if (i >= 100) samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  // With 2000 samples these are the sorted entries 1000 and 1980.
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// Resident size from the kernel's status file: the number after the 6 characters of the label, or
// -1 if no such line can be read.
long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Throughput goes first and, when it succeeds, has waited for its whole echo, so no late bytes of
// it can satisfy the latency waits.
Figures measure(EchoClient& client, const Settings& s) {
  Figures f{client.name()};
  f.mbPerSecond = throughput(client, s.mib << 20);
  std::tie(f.p50us, f.p99us) = latency(client, s.rounds);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--velnor")
      s.velnor = argv[i + 1];
    else if (key == "--mib")
      s.mib = std::stoull(argv[i + 1]);
    else if (key == "--rounds")
      s.rounds = std::stoi(argv[i + 1]);
    else if (key == "--sockets")
      s.sockets = std::stoi(argv[i + 1]);
    else if (key == "--silent")
      s.silent = std::stoi(argv[i + 1]);
    else if (key == "--clients")
      s.clients = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  // Follows the options because it depends on --sockets (the default 1000 asks for 4200), and
  // comes before any host starts, since a child process inherits its parent's limit.
  velnor::testing::raiseFileLimit(static_cast<unsigned>(4 * s.sockets + 200));
  // The process id keeps runs at the same time apart.
  const auto dataDir = std::filesystem::temp_directory_path() / ("velnor-tcp-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dataDir);
  const bool haveHost = std::filesystem::exists(s.velnor);

  velnor::testing::TestServer echo(velnor::testing::TestServer::Mode::echo);
  std::vector<Figures> rows;
  try {
    {
      // Measured whatever --clients says: rows[0] has to be the plain client, as the table divides
      // by its speed. The block destroys this client before the next one is created.
      auto c = velnor::bench::plainClient(echo.port());
      rows.push_back(measure(*c, s));
    }
    if (s.wants("plugin")) {
      auto c = velnor::bench::pluginClient(echo.port());
      rows.push_back(measure(*c, s));
    }
    if (haveHost) {
      if (s.wants("stdio")) {
        auto c = velnor::bench::bridgeClient("host over stdio", velnor::bench::startStdioHost(s.velnor, dataDir),
                                             echo.port());
        rows.push_back(measure(*c, s));
      }
      if (s.wants("ws")) {
        auto c = velnor::bench::bridgeClient("host over WebSocket",
                                             velnor::bench::startWebSocketHost(s.velnor, dataDir), echo.port());
        rows.push_back(measure(*c, s));
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tcp_bench: %s\n", e.what());
    return 1;
  }

  std::printf("echo over loopback, %llu MiB of 64 KiB writes; %d round trips of 1 byte\n",
              static_cast<unsigned long long>(s.mib), s.rounds);
  std::printf("%-22s %10s %9s %10s %10s\n", "client", "MB/s", "x plain", "p50 us", "p99 us");
  for (const auto& r : rows) {
    // If the plain run timed out, its speed is 0 and the ratio prints as 0.00 instead of dividing
    // by it.
    std::printf("%-22s %10.1f %9.2f %10.1f %10.1f\n", r.name.c_str(), r.mbPerSecond,
                rows[0].mbPerSecond > 0 ? r.mbPerSecond / rows[0].mbPerSecond : 0.0, r.p50us, r.p99us);
  }
  if (!haveHost) std::printf("(no host binary at %s: bridge rows skipped)\n", s.velnor.c_str());

  // Memory per socket in a host process: its resident size before and after opening the sockets.
  if (haveHost && s.sockets > 0) {
    auto link = velnor::bench::startStdioHost(s.velnor, dataDir);
    if (!link->receive()) return 1;  // hello
    // The bridge sends its hello before it runs the plugins' load hooks, so the pause gives that
    // work time to settle before the baseline is read.
    std::this_thread::sleep_for(100ms);
    const long before = rssKiB(link->hostPid());
    const auto start = Clock::now();
    const bool ok = velnor::bench::openSockets(*link, echo.port(), s.sockets);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const long after = rssKiB(link->hostPid());
    // Growth from 30000 to 50000 KiB over 1000 sockets prints as 20.0 KiB per socket.
    std::printf("%d sockets through one stdio host: %s in %.0f ms; host RSS %ld -> %ld KiB, %.1f KiB per socket\n",
                s.sockets, ok ? "all ready" : "NOT all ready", ms, before, after,
                static_cast<double>(after - before) / s.sockets);
    if (!ok) return 1;
  }

  if (haveHost && s.silent > 0) {
    velnor::testing::TestServer silent(velnor::testing::TestServer::Mode::silent);
    auto link = velnor::bench::startStdioHost(s.velnor, dataDir);
    // This call reads the hello itself, so nothing may take it from the link beforehand. The host
    // is a new one because the peak covers a process's whole life and would include earlier work.
    const auto f = velnor::bench::writeUntilEnded(*link, silent.port(), s.silent);
    std::printf(
        "%d sockets to a peer that never reads, 1 MiB written to each in turn until it ended: %s"
        " (%d by the cap for all sockets, %d by their own); host RSS %.1f MB, peak %.1f MB\n",
        f.sockets, f.ok ? "all ended" : "NOT all ended", f.endedByHostCap, f.endedBySocketCap,
        static_cast<double>(f.startKiB) / 1024, static_cast<double>(f.peakKiB) / 1024);
    if (!f.ok) return 1;
  }
  std::filesystem::remove_all(dataDir);
  return 0;
}
