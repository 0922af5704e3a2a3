#pragma once
// One scene over a pair of file descriptors (standard input and output): one frame per line.

#include <sys/uio.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/frame_queue.h"
#include "host/url_gate.h"
#include "platform/unique_fd.h"

namespace velnor::host {

class AppDelegate;

// Thread safety: run() on one thread; it owns a writer thread of its own, and senders that find
// nothing queued write their frame themselves. The scene has no view. Lines longer than the frame limit are skipped to
// their newline and refused.
class StdioTransport {
 public:
  StdioTransport(AppDelegate& app, int inFd, int outFd);

  // Serves until the input ends or fails: frames received are answered as far as the bridge
  // answers them on its call thread, the scene is closed and its output written. Returns 0, or
  // 1 when reading failed.
  int run();
  // Ends the input as if it had ended: run() answers what came and returns 0. Any thread
  // (a signal handler's thread); also before run().
  void stop();
  // An opened URL for the scene (SceneDelegate::openUrl): held until the scene's start, dropped
  // once the scene has ended. Any thread.
  void openUrl(const std::string& url);

 private:
  void writeLoop();
  // A sender's own write of frames when nothing is queued before them (FrameQueue::DirectWrite).
  FrameQueue::Written writeNow(std::span<const std::string> frames);

  AppDelegate& app_;
  const int inFd_;
  const int outFd_;
  platform::UniqueFd stopFd_;  // readable once stop() was called
  std::shared_ptr<FrameQueue> queue_ = std::make_shared<FrameQueue>();
  bool writeNowWorks_ = true;     // only in writeNow, which the queue runs one at a time
  std::vector<iovec> directIov_;  // the same
  UrlGate urls_;
};

}  // namespace velnor::host
