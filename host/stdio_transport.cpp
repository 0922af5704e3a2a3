#include "host/stdio_transport.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "host/app_delegate.h"
#include "host/scene_delegate.h"
#include "host/write_all.h"
#include "platform/crypto.h"
#include "platform/thread_start.h"

namespace velnor::host {

namespace {
constexpr std::size_t kReadChunk = 1u << 16;
bool blank(const std::string& line) { return line.empty() || line == "\r"; }

// Appends to a line that may carry a secret: a buffer the line outgrows is wiped, not just freed.
void appendWiping(std::string& line, const char* bytes, std::size_t size) {
  if (line.size() + size > line.capacity()) {
    std::string larger;
    larger.reserve(std::max(line.capacity() * 2, line.size() + size));
    larger = line;
    platform::wipe(line.data(), line.size());
    line.swap(larger);
  }
  line.append(bytes, size);
}
}  // namespace

StdioTransport::StdioTransport(AppDelegate& app, int inFd, int outFd)
    : app_(app), inFd_(inFd), outFd_(outFd), stopFd_(::eventfd(0, EFD_CLOEXEC)) {}

void StdioTransport::stop() {
  const std::uint64_t one = 1;
  if (stopFd_.valid()) (void)!::write(stopFd_.get(), &one, sizeof one);
}

namespace {
const char kNewline = '\n';
}  // namespace

FrameQueue::Written StdioTransport::writeNow(std::span<const std::string> frames) {
  if (!writeNowWorks_) return {};
  directIov_.clear();
  for (const auto& frame : frames) {
    directIov_.push_back({const_cast<char*>(frame.data()), frame.size()});
    directIov_.push_back({const_cast<char*>(&kNewline), 1});
  }
  const auto sent = host::writeNow(outFd_, directIov_.data(), directIov_.size());
  if (!sent) {
    // Output that cannot be written without waiting (some files): the writer thread does it all.
    writeNowWorks_ = false;
    return {};
  }
  return FrameQueue::countWritten(directIov_, 2, *sent);
}

void StdioTransport::writeLoop() {
  std::vector<std::string> batch;
  std::vector<iovec> iov;
  std::size_t skip = 0;
  while (queue_->waitTake(batch, skip)) {
    std::size_t bytes = 0;
    iov.clear();
    for (auto& frame : batch) {
      iov.push_back({frame.data(), frame.size()});
      iov.push_back({const_cast<char*>(&kNewline), 1});
      bytes += frame.size();
    }
    skipBytes(iov, skip);
    if (!writeAll(outFd_, iov)) {
      // Nobody reads our output any more: drop what follows rather than block the plugins.
      queue_->close();
      queue_->release(batch);
      return;
    }
    queue_->written(bytes, batch);
  }
}

void StdioTransport::openUrl(const std::string& url) { urls_.pass(url); }

int StdioTransport::run() {
  queue_->setDirectWrite([this](std::span<const std::string> frames) { return writeNow(frames); });
  // A writer that failed drops what follows, as when nobody reads our output any more.
  std::thread writer = platform::startThread(
      "velnor-out", [this] { writeLoop(); }, [this](std::string_view) { queue_->close(); });
  const std::shared_ptr<SceneDelegate> scene = app_.configurationForConnecting();
  scene->willConnect(SceneDelegate::Scene{queue_, nullptr, nullptr}, {app_.takeLaunchUrls()});
  urls_.open(scene);

  std::string line;
  bool discarding = false;  // inside a line beyond the frame limit
  int status = 0;
  std::vector<char> chunk(kReadChunk);
  // A keystroke's answer handled here may wait for its echo; this loop lets it go at its time.
  const FrameQueue::HolderScope holder(*queue_);
  for (;;) {
    // A stop() (SIGTERM) counts as the end of input: what came is answered, then the scene goes.
    pollfd fds[2] = {{inFd_, POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
    const auto held = queue_->heldWait();
    const int ready = ::ppoll(fds, stopFd_.valid() ? 2 : 1, held ? &*held : nullptr, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      status = 1;
      break;
    }
    if (ready == 0) {
      queue_->releaseHeld();
      continue;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      // A line half read when the signal came is not a frame.
      line.clear();
      discarding = false;
      break;
    }
    const ssize_t n = ::read(inFd_, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      status = n < 0 ? 1 : 0;
      break;
    }
    // The page went on before the echo came: what was held for it goes ahead of the new frames.
    queue_->releaseHeld();
    const char* p = chunk.data();
    const char* end = p + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const char* stop = nl != nullptr ? nl : end;
      const auto size = static_cast<std::size_t>(stop - p);
      if (!discarding && line.size() + size > bridge::kMaxFrameBytes) {
        discarding = true;
        line = std::string();
      }
      if (!discarding) appendWiping(line, p, size);
      if (nl == nullptr) break;
      if (discarding) {
        discarding = false;
        scene->receiveOversized();
      } else if (!blank(line)) {
        // Lines read together are handled together on the call thread; a lone one right here.
        const bool more = std::memchr(nl + 1, '\n', static_cast<std::size_t>(end - nl - 1)) != nullptr;
        scene->receive(std::move(line), more);
      }
      line.clear();
      p = nl + 1;
    }
    // The frames read here are the bridge's now; no copy of them stays in this buffer.
    platform::wipe(chunk.data(), static_cast<std::size_t>(n));
  }
  // A last line without its newline is still a frame.
  if (discarding) {
    scene->receiveOversized();
  } else if (!blank(line)) {
    scene->receive(std::move(line));
  }

  // Answer what came in (as far as the call thread answers it), then close the scene.
  std::promise<void> handled;
  scene->bridge()->post([&handled] { handled.set_value(); });
  handled.get_future().wait();
  urls_.close();
  scene->disconnect();
  queue_->waitDrained();
  queue_->close();
  writer.join();
  return status;
}

}  // namespace velnor::host
