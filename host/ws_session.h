#pragma once
// One page's bridge WebSocket: its scene, the frames in both directions.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/frame_queue.h"
#include "host/host_context.h"
#include "host/url_gate.h"
#include "host/ws_frames.h"
#include "host/ws_registry.h"
#include "platform/unique_fd.h"

namespace velnor::host {

class SceneDelegate;

// Thread safety: accept() on the server's IO thread. Once the upgrade is done the connection has
// a reader and a writer thread of its own, so a page's traffic in both directions never waits on
// another page, nor on the shared IO thread; stop() and finished() from any other thread. The
// frame queue takes frames from any thread: a page that reads slowly fills it and makes the
// senders wait. A sender that finds the queue empty and the socket free writes its frame itself
// (without waiting), and the reader handles a frame itself when the call thread is idle: a small
// call and its answer then cost no hand-over between threads.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<HostContext> context);
  ~WsSession();  // stop()
  WsSession(const WsSession&) = delete;
  WsSession& operator=(const WsSession&) = delete;

  // Completes the upgrade the HTTP session has checked, then starts the scene. `early` holds the
  // bytes that arrived behind the request: the page's first frames, read before the reader runs.
  // `upgrade` is held until the session is in the registry, so a stopping server waits for it.
  void accept(const boost::beast::http::request<boost::beast::http::empty_body>& request, WsRegistry::Upgrade upgrade,
              std::string early = {});
  // Ends the connection and joins its threads. Idempotent; never from the session's threads.
  void stop();
  // Ends the connection in order, as the host does when it exits: the scene takes no further
  // calls and unloads (its running work finishes and answers), what it sent is written, and a
  // close frame (1001) goes before the socket does. The peer's close is awaited up to
  // `closeWait`. A page that stops reading can hold this up: abandon() then lets it go.
  void finish(std::chrono::milliseconds closeWait);
  // Shuts the socket at once, from any thread, releasing a finish() that waits for the page.
  void abandon() { shutdownSocket(); }
  // An opened URL for the page (SceneDelegate::openUrl); one that comes before the scene's start
  // waits for it. Any thread; false once the page is gone.
  bool openUrl(const std::string& url);
  // Both threads have returned: stop() does not wait.
  bool finished() const { return readerDone_ && writerDone_; }

 private:
  void onAccept(boost::beast::error_code ec);
  void readLoop();
  void endReading();  // the reader's last steps, also after a fault in readLoop()
  void writeLoop();
  // Waits for the page's next bytes, no longer than a held frame may wait; false when that
  // frame's time came first.
  bool awaitReadable();
  // A sender's own write of frames when nothing is queued before them (FrameQueue::DirectWrite).
  FrameQueue::Written writeNow(std::span<const std::string> frames);
  // Writes one control frame between batches of frames; nothing is written after a close.
  void sendControl(WsOpcode opcode, std::string_view payload);
  void sendClose(std::uint16_t code, std::string_view reason);
  // Wakes both loops: the socket stops reading and writing. Any thread.
  void shutdownSocket();

  std::unique_ptr<boost::beast::websocket::stream<boost::beast::tcp_stream>> handshake_;
  std::shared_ptr<HostContext> context_;
  const std::uint64_t sceneKey_;
  platform::UniqueFd fd_;  // open until the destructor, so a shut-down socket is never reused
  std::shared_ptr<FrameQueue> queue_;
  // The reader's; finish() shares it, so sceneMutex_ guards handing it over.
  std::shared_ptr<SceneDelegate> scene_;
  std::mutex sceneMutex_;
  UrlGate urls_;
  std::string early_;  // the reader's: bytes read with the upgrade request

  std::mutex writeMutex_;  // one frame at a time on the socket; guards closeSent_, directHeaders_, directIov_
  bool closeSent_ = false;
  std::vector<WsHeader> directHeaders_;
  std::vector<iovec> directIov_;
  std::thread reader_;
  std::thread writer_;
  std::atomic<bool> readerDone_{true};
  std::atomic<bool> writerDone_{true};
  std::mutex endMutex_;  // taken to set readerDone_, so finish() can wait for the reader's end
  std::condition_variable readerEnd_;
};

}  // namespace velnor::host
