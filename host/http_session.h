#pragma once
// One HTTP connection: static files, picker uploads, finished downloads, and the upgrade to a
// bridge WebSocket.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "host/host_context.h"

namespace velnor::host {

// Thread safety: lives on its connection's strand.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<HostContext> context);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;
  void run();

 private:
  using Fields = boost::beast::http::fields;
  void readHeader();
  void onHeader(boost::beast::error_code ec);
  void upgrade();
  void serveFile();
  void serveDownload();
  template <class Headers>
  void sendFile(const std::filesystem::path& file, Headers headers);
  void startUpload();
  void readUpload();
  void onUpload(boost::beast::error_code ec);
  // Answers an upload that could not be stored (nothing when the connection is gone); its pick
  // is open again for another try.
  void failUpload(boost::beast::error_code ec);
  // After an answer sent without reading the request's body.
  void drainThenClose(std::chrono::steady_clock::time_point until);
  void sendText(boost::beast::http::status status, std::string_view text);
  void sendNoContent();
  template <class Response>
  void send(Response response);

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<HostContext> context_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> header_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::file_body>> upload_;
  unsigned version_ = 11;         // of the request being answered
  std::uint64_t waitTicket_ = 0;  // in context_->waiting while a header is awaited; 0: not
  bool keepAlive_ = false;
  bool bodyRead_ = false;
  std::uint64_t uploadPick_ = 0;
  std::filesystem::path uploadFile_;
  std::vector<char> drain_;  // where drainThenClose reads to
};

}  // namespace velnor::host
