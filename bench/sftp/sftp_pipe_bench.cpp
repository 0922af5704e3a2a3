// Throughput of our SFTP client against OpenSSH's sftp, each talking to a local sftp-server
// over a socket pair (no SSH underneath), so only the SFTP layers differ.
//
//   sftp_pipe_bench [size-MiB=64] [runs=5] [only-cases-containing]

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/ssh/sftp/read_chain.h"
#include "platform/ssh/sftp/sftp_client.h"
#include "platform/ssh/sftp/write_chain.h"
#include "tests/fixtures/process_transport.h"

namespace fs = std::filesystem;
using namespace velnor::ssh::sftp;

namespace {

constexpr char kServer[] = "/usr/lib/openssh/sftp-server";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sftp_pipe_bench: %s\n", what.c_str());
  std::exit(1);
}

// Runs inside the timed body, so each figure includes starting a server and the SFTP handshake,
// just as the OpenSSH figures include starting sftp.
std::shared_ptr<SftpClient> connect() {
  auto transport = testing::ProcessTransport::spawn({});
  if (!transport) die(transport.error().message);
  auto client = SftpClient::start(*transport);
  if (!client) die(client.error().message);
  return *client;
}

// Feeds sftp a one-command batch file. With -b a failed transfer makes sftp exit non-zero, which
// ends the benchmark here instead of yielding a figure.
void runOpenSsh(const std::vector<std::string>& extraArgs, const std::string& command) {
  fs::path batch = fs::temp_directory_path() / "velnor-sftp-bench.batch";
  // The temporary stream closes at the end of this statement, so the command is in the file before
  // the child opens it.
  std::ofstream(batch) << command << "\n";
  std::vector<std::string> args = {"sftp", "-q", "-b", batch.string(), "-D", kServer};
  args.insert(args.begin() + 1, extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // argv points into the strings of args, so args must not change from here until execvp.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child inherits unflushed stdio text, and its freopen would write that out a second time.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    (void)!freopen("/dev/null", "w", stdout);
    execvp("sftp", argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("sftp failed: " + command);
}

// Waits for each reply before asking for the next chunk. The offset advances by what arrived, so a
// short read leaves no gap; an empty chunk means end of file.
void readOneAtATime(const std::string& src) {
  auto client = connect();
  auto file = client->open(src, kOpenRead);
  if (!file) die(file.error().message);
  std::ofstream out("/dev/null", std::ios::binary);
  for (std::uint64_t offset = 0;;) {
    auto chunk = file->read(offset, 32768);
    if (!chunk) die(chunk.error().message);
    if (chunk->empty()) break;
    out.write(chunk->data(), static_cast<std::streamsize>(chunk->size()));
    offset += chunk->size();
  }
  (void)file->close();
}

// Keeps the chunk size and sink of readOneAtATime, so the two differ only in how chunks are
// requested. The reader tracks the offset itself.
void readChain(const std::string& src, unsigned window) {
  auto client = connect();
  auto file = client->open(src, kOpenRead);
  if (!file) die(file.error().message);
  std::ofstream out("/dev/null", std::ios::binary);
  ReadChain reader(*file, 0, 32768, window);
  for (;;) {
    auto chunk = reader.next();
    if (!chunk) die(chunk.error().message);
    if (chunk->empty()) break;
    out.write(chunk->data(), static_cast<std::streamsize>(chunk->size()));
  }
  (void)file->close();
}

void write256k(const std::string& src, const std::string& dst, bool chained) {
  auto client = connect();
  auto file = client->open(dst, kOpenWriteCreateTruncate);
  if (!file) die(file.error().message);
  std::ifstream in(src, std::ios::binary);
  std::string buf(262144, '\0');
  WriteChain writer(*file);
  for (std::uint64_t offset = 0;;) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read may hit end of file and still deliver bytes, so the count decides, not the
    // stream state.
    std::size_t n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    auto w = chained ? writer.write(offset, std::string_view(buf).substr(0, n))
                     : file->write(offset, std::string_view(buf).substr(0, n));
    if (!w) die(w.error().message);
    offset += n;
  }
  // Checked, unlike the close after reading, so a failure reported only at the end still stops the
  // benchmark. With chained false the writer was given nothing.
  if (auto f = writer.flush(); !f) die(f.error().message);
  if (auto c = file->close(); !c) die(c.error().message);
}

double medianSeconds(int runs, const std::function<void()>& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    body();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  // Five runs give times[2], the middle one; four also give times[2], the slower of the middle
  // two.
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string only = argc > 3 ? argv[3] : "";
  // /dev/shm is held in memory, which keeps disk speed out of the figures.
  fs::path dir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string src = (dir / "velnor-sftp-bench.src").string();
  std::string dst = (dir / "velnor-sftp-bench.dst").string();
  {
    // The fixed seed gives every invocation the same bytes. The block scope closes the file before
    // anything reads it.
    std::mt19937_64 rng(1);
    std::string block(1 << 20, '\0');
    std::ofstream out(src, std::ios::binary);
    for (std::size_t i = 0; i < mib; ++i) {
      for (std::size_t j = 0; j < block.size(); j += 8) {
        std::uint64_t v = rng();
        std::copy_n(reinterpret_cast<const char*>(&v), 8, block.data() + j);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // Sizes are given in MiB but rates printed in MB: 64 MiB is 67.1 MB, so 0.5 s prints as 134.2
  // MB/s.
  const double megabytes = static_cast<double>(mib) * 1.048576;
  // Matches the short keys passed below, not the printed labels, and is case-sensitive: "read"
  // selects "reads, one" but not "ReadChain".
  auto wanted = [&](std::string_view name) { return only.empty() || name.find(only) != std::string_view::npos; };
  auto report = [&](const char* name, double seconds, double reference) {
    std::printf("%-44s %8.1f MB/s", name, megabytes / seconds);
    // Above 1 means faster than OpenSSH: a reference of 1.0 s against 0.5 s prints 2.00x.
    if (reference > 0) std::printf("   %.2fx of OpenSSH", reference / seconds);
    std::printf("\n");
  };

  std::printf("%zu MiB over a socket pair to %s, median of %d runs\n", mib, kServer, runs);
  // These stay 0 when the filter skips the OpenSSH case, and report then leaves out the ratio.
  double sshGet = 0, sshPut = 0;
  if (wanted("get")) {
    // One outstanding request of 32 KiB mirrors readOneAtATime; the window 16 case is measured
    // against this same reference.
    sshGet = medianSeconds(runs, [&] { runOpenSsh({"-R", "1", "-B", "32768"}, "get " + src + " /dev/null"); });
    report("OpenSSH sftp -R 1 -B 32768 get", sshGet, 0);
  }
  if (wanted("reads, one"))
    report("ours: 32 KiB reads, one at a time", medianSeconds(runs, [&] { readOneAtATime(src); }), sshGet);
  if (wanted("ReadChain")) {
    report("ours: 32 KiB reads, ReadChain window 1", medianSeconds(runs, [&] { readChain(src, 1); }), sshGet);
    report("ours: 32 KiB reads, ReadChain window 16", medianSeconds(runs, [&] { readChain(src, 16); }), sshGet);
  }
  if (wanted("put")) {
    sshPut = medianSeconds(runs, [&] { runOpenSsh({}, "put " + src + " " + dst); });
    report("OpenSSH sftp put (default)", sshPut, 0);
  }
  if (wanted("writes, one"))
    report("ours: 256 KiB writes, one at a time", medianSeconds(runs, [&] { write256k(src, dst, false); }), sshPut);
  if (wanted("WriteChain"))
    report("ours: 256 KiB writes, WriteChain", medianSeconds(runs, [&] { write256k(src, dst, true); }), sshPut);

  fs::remove(src);
  fs::remove(dst);
  return 0;
}
