#include "host/ws_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "bridge/bridge.h"
#include "host/app_delegate.h"
#include "host/page_view.h"
#include "host/scene_delegate.h"
#include "host/write_all.h"
#include "host/ws_registry.h"
#include "platform/thread_start.h"

namespace velnor::host {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
constexpr std::size_t kReadChunk = std::size_t{256} * 1024;
constexpr std::size_t kMaxCloseReason = 123;  // a control frame holds 125 bytes, two are the code
}  // namespace

WsSession::WsSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<HostContext> context)
    : handshake_(std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(socket))),
      context_(std::move(context)),
      sceneKey_(context_->nextSceneKey++) {}

WsSession::~WsSession() { stop(); }

bool WsSession::openUrl(const std::string& url) {
  // queue_ is set before the session enters the registry and never changes after.
  if (!queue_ || finished() || queue_->isClosed()) return false;
  return urls_.pass(url);
}

void WsSession::accept(const beast::http::request<beast::http::empty_body>& request, WsRegistry::Upgrade upgrade,
                       std::string early) {
  early_ = std::move(early);
  handshake_->async_accept(request,
                           [self = shared_from_this(), upgrade = std::move(upgrade)](beast::error_code ec) mutable {
                             self->onAccept(ec);
                             upgrade.release();
                           });
}

void WsSession::onAccept(beast::error_code ec) {
  if (ec) return;
  // From here on the frames are ours: the socket leaves Asio and is read and written by the
  // session's own threads, blocking.
  boost::system::error_code ignored;
  const int fd = beast::get_lowest_layer(*handshake_).socket().release(ignored);
  handshake_.reset();
  if (fd < 0) return;
  fd_.reset(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return;

  queue_ = std::make_shared<FrameQueue>();
  queue_->setDirectWrite([this](std::span<const std::string> frames) { return writeNow(frames); });
  auto view = std::make_shared<PageView>(sceneKey_, context_->picks, queue_, context_->app.mainQueue());
  SceneDelegate::Scene scene;
  scene.out = queue_;
  scene.view = view;
  scene.hostFrames = [view](const bridge::Object& frame) { return view->handleHostFrame(frame); };
  scene_ = context_->app.configurationForConnecting();
  // A server that is stopping takes no new page.
  if (!context_->sessions->add(shared_from_this())) return;
  readerDone_ = false;
  writerDone_ = false;
  writer_ = platform::startThread("velnor-ws-out", [this] {
    // A fault in the writer ends the page as a failed write does, so no sender waits for it.
    platform::runGuarded([this] { writeLoop(); },
                         [this](std::string_view) {
                           queue_->close();
                           shutdownSocket();
                         });
    writerDone_ = true;
  });
  scene_->willConnect(std::move(scene), {context_->app.takeLaunchUrls()});
  urls_.open(scene_);
  reader_ = platform::startThread("velnor-ws-in", [this] {
    // A fault in the reader ends the page as the socket's end does: the scene still unloads.
    platform::runGuarded([this] { readLoop(); });
    endReading();
  });
}

void WsSession::readLoop() {
  WsFrameReader frames(WsFrameReader::Role::server, bridge::kMaxFrameBytes);
  std::vector<WsFrameReader::Event> events;
  std::vector<char> buffer(kReadChunk);
  // A keystroke's answer handled here may wait for its echo; this loop lets it go at its time.
  const FrameQueue::HolderScope holder(*queue_);
  while (!frames.ended()) {
    if (!early_.empty()) {
      frames.feed(early_.data(), early_.size(), events);
      early_ = std::string();
    } else {
      if (!awaitReadable()) {
        queue_->releaseHeld();
        continue;
      }
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // The page went on before the echo came: what was held for it goes ahead of the answers.
      queue_->releaseHeld();
      frames.feed(buffer.data(), static_cast<std::size_t>(n), events);
    }
    // Frames read together are handled together on the call thread; a lone one on this thread.
    std::size_t messages = 0;
    for (const auto& event : events) messages += event.kind == WsFrameReader::Event::Kind::message ? 1 : 0;
    for (auto& event : events) {
      using Kind = WsFrameReader::Event::Kind;
      switch (event.kind) {
        case Kind::message:
          scene_->receive(std::move(event.payload), --messages > 0);
          break;
        case Kind::oversized:
          scene_->receiveOversized();
          break;
        case Kind::ping:
          sendControl(WsOpcode::pong, event.payload);
          break;
        case Kind::pong:
          break;
        case Kind::close:
          sendClose(kWsCloseNormal, {});
          break;
        case Kind::failed:
          sendClose(event.code, event.payload);
          break;
      }
    }
    events.clear();
  }
}

bool WsSession::awaitReadable() {
  const auto held = queue_->heldWait();
  if (!held) return true;
  pollfd fd{fd_.get(), POLLIN, 0};
  const int ready = ::ppoll(&fd, 1, &*held, nullptr);
  // A failed poll leaves it to the read to meet the failure; a signal lets the frames go early.
  return ready > 0 || (ready < 0 && errno != EINTR);
}

void WsSession::endReading() {
  // Senders blocked on this page are let go first, so the scene can close.
  queue_->close();
  shutdownSocket();
  context_->picks->dropScene(sceneKey_);
  urls_.close();
  std::shared_ptr<SceneDelegate> scene;
  {
    std::lock_guard lock(sceneMutex_);
    scene = std::move(scene_);
  }
  context_->app.retire(std::move(scene));
  {
    std::lock_guard lock(endMutex_);
    readerDone_ = true;
  }
  readerEnd_.notify_all();
}

void WsSession::writeLoop() {
  std::vector<std::string> batch;
  std::vector<WsHeader> headers;
  std::vector<iovec> iov;
  std::size_t skip = 0;
  while (queue_->waitTake(batch, skip)) {
    headers.resize(batch.size());
    iov.clear();
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const std::size_t n = wsFrameHeader(headers[i], WsOpcode::text, batch[i].size());
      iov.push_back({headers[i].data(), n});
      iov.push_back({batch[i].data(), batch[i].size()});
      bytes += batch[i].size();
    }
    skipBytes(iov, skip);
    bool written = false;
    {
      std::lock_guard lock(writeMutex_);
      written = !closeSent_ && sendAll(fd_.get(), iov);
    }
    if (!written) {
      // The page is gone or closing: what follows is dropped rather than block the plugins.
      queue_->close();
      queue_->release(batch);
      shutdownSocket();
      break;
    }
    queue_->written(bytes, batch);
  }
}

FrameQueue::Written WsSession::writeNow(std::span<const std::string> frames) {
  std::unique_lock lock(writeMutex_, std::try_to_lock);
  // A control frame on the wire, or the close sent: the writer takes the frames after it.
  if (!lock.owns_lock() || closeSent_) return {};
  directHeaders_.resize(frames.size());
  directIov_.clear();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::size_t n = wsFrameHeader(directHeaders_[i], WsOpcode::text, frames[i].size());
    directIov_.push_back({directHeaders_[i].data(), n});
    directIov_.push_back({const_cast<char*>(frames[i].data()), frames[i].size()});
  }
  const std::size_t sent = sendNow(fd_.get(), directIov_.data(), directIov_.size());
  return FrameQueue::countWritten(directIov_, 2, sent);
}

void WsSession::sendControl(WsOpcode opcode, std::string_view payload) {
  WsHeader header;
  const std::size_t n = wsFrameHeader(header, opcode, payload.size());
  std::vector<iovec> iov{{header.data(), n}, {const_cast<char*>(payload.data()), payload.size()}};
  std::lock_guard lock(writeMutex_);
  if (closeSent_) return;
  closeSent_ = opcode == WsOpcode::close;
  sendAll(fd_.get(), iov);
}

void WsSession::sendClose(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xff));
  payload.append(reason.substr(0, kMaxCloseReason));
  sendControl(WsOpcode::close, payload);
}

void WsSession::shutdownSocket() {
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

void WsSession::finish(std::chrono::milliseconds closeWait) {
  if (!queue_ || finished()) return stop();
  std::shared_ptr<SceneDelegate> scene;
  {
    std::lock_guard lock(sceneMutex_);
    scene = scene_;
  }
  // The bridge takes no call from here on; unloading lets running tasks finish, and their
  // answers join the queue before it returns.
  if (scene) scene->disconnect();
  queue_->waitDrained();
  sendClose(kWsCloseGoingAway, {});
  {
    // The reader keeps reading meanwhile: unread bytes at the socket's close would reset the
    // connection, and with it what the page has not read yet.
    std::unique_lock lock(endMutex_);
    readerEnd_.wait_for(lock, closeWait, [this] { return readerDone_.load(); });
  }
  stop();
}

void WsSession::stop() {
  shutdownSocket();
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
  // No direct write reaches the socket once the session's threads are gone.
  if (queue_) queue_->close();
}

}  // namespace velnor::host
