#pragma once
// The page, the bridge WebSocket and picker uploads, served on 127.0.0.1 only.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/result.h"

namespace velnor::host {

class AppDelegate;
struct HostContext;

struct ServerConfig {
  std::uint16_t port = 0;  // 0: a free port
  std::filesystem::path webRoot;
  bool freePortIfTaken = false;  // a port that another socket holds gives way to a free one
  // One thread serves every page: handing frames between two cost more than it gained.
  unsigned ioThreads = 1;
  // Connections kept while they wait for a request; beyond this the longest-waiting one ends.
  std::size_t maxHeaderWaits = 64;
  // Stopping: how long the pages' scenes get to finish their running work (a little beyond the
  // plugins' own bound for it) before a page that does not read is cut off, and how long the
  // host then waits for a page's close frame.
  std::chrono::milliseconds finishLimit{12000};
  std::chrono::milliseconds closeWait{1000};
};

// Thread safety: start, stop and the accessors from one thread; sessions run on the server's
// own IO threads, which never wait for a page.
class HttpServer {
 public:
  HttpServer(AppDelegate& app, ServerConfig config);
  ~HttpServer();  // stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds, makes the token and starts serving. Errors carry the system's text.
  platform::Result<void> start();
  // Stops accepting and joins the IO threads, then ends every page in order: its scene takes no
  // further calls and unloads, the answers of its running work are written, then a close frame
  // (1001). Bounded: a page that does not read is cut off.
  void stop();

  std::uint16_t port() const { return port_; }
  const std::string& token() const;
  // An opened URL for the pages: the scene event openUrl to every open page; with none open, it
  // waits for the next page's start.
  void openUrl(const std::string& url);
  // "http://127.0.0.1:PORT", the only Origin the bridge and uploads accept.
  std::string origin() const;
  // "http://127.0.0.1:PORT/#token=TOKEN"
  std::string pageUrl() const;

 private:
  struct Io;
  // Opens, binds and listens the acceptor on 127.0.0.1:`port`.
  boost::system::error_code listen(std::uint16_t port);

  AppDelegate& app_;
  ServerConfig config_;
  std::uint16_t port_ = 0;
  std::shared_ptr<HostContext> context_;
  std::unique_ptr<Io> io_;
  std::vector<std::thread> threads_;
};

}  // namespace velnor::host
