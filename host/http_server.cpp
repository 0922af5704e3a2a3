#include "host/http_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>

#include "host/app_delegate.h"
#include "host/frame_queue.h"
#include "host/host_context.h"
#include "host/http_session.h"
#include "platform/thread_start.h"

namespace velnor::host {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// How long accepting pauses after it failed (no descriptor left, no memory): the waiting
// connections stay in the listen queue meanwhile instead of the loop spinning on the error.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
// An upgrade's answer is one small write: the bound only matters for one that never completes.
constexpr auto kUpgradeLimit = std::chrono::seconds(1);

struct HttpServer::Io {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  net::steady_timer pause{ioc};
  std::shared_ptr<HostContext> context;

  void accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](boost::system::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) return acceptLater(ec);
      // Answers are small frames the page waits for: no coalescing delay.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<HttpSession>(std::move(socket), context)->run();
      accept();
    });
  }

  void acceptLater(const boost::system::error_code& ec) {
    // Out of descriptors: the longest-idle connection gives its one back to whoever is next.
    if (ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system) {
      context->waiting->endOldest();
    }
    pause.expires_after(kAcceptPause);
    pause.async_wait([this](boost::system::error_code waitEc) {
      if (!waitEc && acceptor.is_open()) accept();
    });
  }
};

HttpServer::HttpServer(AppDelegate& app, ServerConfig config) : app_(app), config_(std::move(config)) {}

HttpServer::~HttpServer() { stop(); }

platform::Result<void> HttpServer::start() {
  auto token = newAccessToken();
  if (!token) return token.error();

  io_ = std::make_unique<Io>();
  boost::system::error_code ec = listen(config_.port);
  if (ec == net::error::address_in_use && config_.freePortIfTaken && config_.port != 0) {
    io_->acceptor.close(ec);
    ec = listen(0);
  }
  if (ec) {
    io_.reset();
    return platform::Error{"cannot listen on 127.0.0.1:" + std::to_string(config_.port) + ": " + ec.message()};
  }
  port_ = io_->acceptor.local_endpoint().port();

  context_ = std::make_shared<HostContext>(app_, AccessPolicy(std::move(*token), origin()),
                                           StaticFiles(config_.webRoot), config_.maxHeaderWaits);
  io_->context = context_;
  io_->accept();
  const unsigned count = std::max(1u, config_.ioThreads);
  for (unsigned i = 0; i < count; ++i) {
    threads_.push_back(platform::startThread("velnor-http", [io = io_.get()] {
      NonBlockingThreadScope nonBlocking;
      // A handler that threw takes only its own connection down; the server keeps serving.
      while (!platform::runGuarded([io] { io->ioc.run(); })) {
      }
    }));
  }
  return {};
}

boost::system::error_code HttpServer::listen(std::uint16_t port) {
  boost::system::error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  io_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) io_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) io_->acceptor.bind(endpoint, ec);
  if (!ec) io_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  return ec;
}

void HttpServer::stop() {
  if (!io_) return;
  net::post(io_->ioc, [io = io_.get()] {
    boost::system::error_code ignored;
    io->acceptor.close(ignored);
    io->pause.cancel();
  });
  // An upgrade whose 101 is written but whose handler has not run would be dropped by the stop:
  // the page would be cut off without its close frame.
  context_->sessions->closeUpgrades(kUpgradeLimit);
  io_->ioc.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  // Open pages run on threads of their own. Each ends in order: its scene unloads, the answers
  // of the work that was running reach the page, then the close frame.
  context_->sessions->finishAll(config_.finishLimit, config_.closeWait);
  // Destroying the context destroys the pending handlers of the connections not yet upgraded.
  io_.reset();
}

const std::string& HttpServer::token() const { return context_->access.token(); }

void HttpServer::openUrl(const std::string& url) {
  if (!context_ || context_->sessions->openUrl(url) == 0) app_.addLaunchUrl(url);
}

std::string HttpServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string HttpServer::pageUrl() const { return origin() + "/#token=" + token(); }

}  // namespace velnor::host
