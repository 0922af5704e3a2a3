#pragma once
// One page's bridge WebSocket: its scene, the frames in both directions.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "host/frame_queue.h"
#include "host/host_context.h"

namespace velnor::host {

class SceneDelegate;
class PageView;

// Thread safety: lives on its connection's strand; its frame queue takes frames from any thread.
// One read and one write in flight; a page that reads slowly fills the queue and makes the
// senders wait, never this session.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<HostContext> context);
  ~WsSession();

  // Completes the upgrade the HTTP session has checked, then starts the scene.
  void accept(boost::beast::http::request<boost::beast::http::empty_body> request);

 private:
  void onAccept(boost::beast::error_code ec);
  void doRead();
  void onRead(boost::beast::error_code ec);
  void doWrite();
  void onWrite(boost::beast::error_code ec);
  void end();

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<HostContext> context_;
  const std::uint64_t sceneKey_;
  std::shared_ptr<FrameQueue> queue_;
  std::unique_ptr<SceneDelegate> scene_;
  bool discarding_ = false;  // reading past the size limit: the frame is thrown away
  bool writing_ = false;
  bool ended_ = false;
  std::string current_;  // the frame being written
};

}  // namespace velnor::host
