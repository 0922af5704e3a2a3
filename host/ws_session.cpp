#include "host/ws_session.h"

#include <boost/asio/post.hpp>

#include "bridge/bridge.h"
#include "host/app_delegate.h"
#include "host/page_view.h"
#include "host/scene_delegate.h"

namespace velnor::host {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
constexpr std::size_t kReadChunk = 1u << 20;
constexpr std::size_t kKeptBufferBytes = 4u << 20;  // larger buffers go after their frame
}  // namespace

WsSession::WsSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<HostContext> context)
    : ws_(std::move(socket)), context_(std::move(context)), sceneKey_(context_->nextSceneKey++) {}

WsSession::~WsSession() { end(); }

void WsSession::accept(beast::http::request<beast::http::empty_body> request) {
  // No idle timer: on loopback a page that goes away closes its socket, and re-arming the timer
  // on every read cost a fifth of the call rate.
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  // The size limit is ours: an oversized frame is drained and refused, and the scene stays up.
  ws_.read_message_max(0);
  ws_.auto_fragment(false);
  ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
}

void WsSession::onAccept(beast::error_code ec) {
  if (ec) return;
  queue_ = std::make_shared<FrameQueue>();
  queue_->setWake([weak = weak_from_this(), executor = ws_.get_executor()] {
    boost::asio::post(executor, [weak] {
      if (auto self = weak.lock()) self->doWrite();
    });
  });
  auto view = std::make_shared<PageView>(sceneKey_, context_->picks, queue_, context_->app.mainQueue());
  SceneDelegate::Scene scene;
  scene.out = queue_;
  scene.view = view;
  scene.hostFrames = [view](const bridge::Object& frame) { return view->handleHostFrame(frame); };
  scene_ = context_->app.configurationForConnecting();
  scene_->willConnect(std::move(scene), {context_->app.takeLaunchUrls()});
  doRead();
}

void WsSession::doRead() {
  ws_.async_read_some(buffer_, kReadChunk,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
}

void WsSession::onRead(beast::error_code ec) {
  if (ec || ended_) return end();
  if (!discarding_ && buffer_.size() > bridge::kMaxFrameBytes) discarding_ = true;
  if (discarding_) buffer_.clear();
  if (ws_.is_message_done()) {
    if (discarding_) {
      discarding_ = false;
      scene_->receiveOversized();
    } else {
      scene_->receive(beast::buffers_to_string(buffer_.data()));
    }
    buffer_.clear();
    if (buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
  }
  doRead();
}

void WsSession::doWrite() {
  if (writing_ || ended_) return;
  auto frame = queue_->take();
  if (!frame) return;
  current_ = std::move(*frame);
  writing_ = true;
  ws_.text(true);
  ws_.async_write(boost::asio::buffer(current_),
                  [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
}

void WsSession::onWrite(beast::error_code ec) {
  writing_ = false;
  queue_->written(current_.size());
  current_ = std::string();
  if (ec) return end();
  doWrite();
}

void WsSession::end() {
  if (ended_) return;
  ended_ = true;
  // Senders blocked on this page are let go first, so the scene can close.
  if (queue_) queue_->close();
  // A failed write leaves the read pending: the connection goes now, not when the page leaves.
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
  context_->picks->dropScene(sceneKey_);
  if (scene_) context_->app.retire(std::move(scene_));
}

}  // namespace velnor::host
