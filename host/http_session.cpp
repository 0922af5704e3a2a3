#include "host/http_session.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>
#include <utility>

#include "host/answer_headers.h"
#include "host/app_delegate.h"
#include "host/download_route.h"
#include "host/upload_name.h"
#include "host/ws_session.h"
#include "platform/container.h"
#include "platform/uuid.h"

namespace velnor::host {

namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;

namespace {
constexpr auto kRequestTimeout = std::chrono::seconds(60);
// The request line and headers together; more is answered 431.
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::string_view kFileNameHeader = "X-Velnor-File-Name";
// Reading away a body that was answered without being read: how long at most, how long
// without a byte, and in which pieces.
constexpr auto kDrainLimit = std::chrono::seconds(60);
constexpr auto kDrainIdle = std::chrono::seconds(10);
constexpr std::size_t kDrainChunk = std::size_t{64} * 1024;

enum class UploadFailure { connectionGone, diskFull, badRequest, storage };

// Why reading an upload's body into its file ended: decided by the error's kind.
UploadFailure uploadFailure(const beast::error_code& ec) {
  namespace errc = boost::system::errc;
  if (ec == http::error::partial_message || ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
      ec == beast::error::timeout || ec == boost::asio::error::operation_aborted || ec == errc::connection_reset ||
      ec == errc::broken_pipe || ec == errc::connection_aborted) {
    return UploadFailure::connectionGone;
  }
  if (ec == errc::no_space_on_device || ec == errc::file_too_large ||
      (ec.category() == boost::system::system_category() && ec.value() == EDQUOT)) {
    return UploadFailure::diskFull;
  }
  if (ec.category() == http::make_error_code(http::error::partial_message).category()) return UploadFailure::badRequest;
  return UploadFailure::storage;
}

// The bytes an unprivileged writer may still put into the file system of `folder`.
std::optional<std::uint64_t> freeBytes(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::optional<std::uint64_t> parseId(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || ptr != end || value == 0) return std::nullopt;
  return value;
}
}  // namespace

HttpSession::HttpSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<HostContext> context)
    : stream_(std::move(socket)), context_(std::move(context)) {}

HttpSession::~HttpSession() {
  if (waitTicket_ != 0) context_->waiting->remove(waitTicket_);
}

void HttpSession::run() {
  boost::asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
}

void HttpSession::readHeader() {
  header_.emplace();
  header_->header_limit(kHeaderLimit);
  // The parser would refuse a Content-Length over 1 MiB with the header already: the body is
  // the route's to judge (an upload streams any size to disk, the others read none).
  header_->body_limit(boost::none);
  upload_.reset();
  stream_.expires_after(kRequestTimeout);
  // Counted while idle: too many such connections and the longest-waiting one makes way.
  std::weak_ptr<HttpSession> weak = weak_from_this();
  waitTicket_ = context_->waiting->add([weak, executor = stream_.get_executor()] {
    boost::asio::post(executor, [weak] {
      if (auto self = weak.lock()) self->stream_.cancel();
    });
  });
  http::async_read_header(stream_, buffer_, *header_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
}

void HttpSession::onHeader(beast::error_code ec) {
  context_->waiting->remove(std::exchange(waitTicket_, 0));
  if (ec == http::error::header_limit) {
    keepAlive_ = false;
    return sendText(http::status::request_header_fields_too_large, "Request Header Fields Too Large\n");
  }
  if (ec) return;  // closed, timed out, made way or not HTTP: the connection just ends
  const auto& req = header_->get();
  version_ = req.version();
  keepAlive_ = req.keep_alive();
  bodyRead_ = header_->is_done();
  const std::string_view target = req.target();
  const std::string_view path = targetPath(target);
  const std::string_view origin = req[http::field::origin];

  if (req.count(http::field::host) != 1 || !context_->access.servesHost(req[http::field::host])) {
    return sendText(http::status::misdirected_request, "Misdirected Request\n");
  }
  // A second Origin could be the one a lenient check reads: refused outright.
  if (req.count(http::field::origin) > 1) return sendText(http::status::forbidden, "Forbidden\n");

  if (beast::websocket::is_upgrade(req)) {
    if (path != "/bridge" || !context_->access.allows(target, origin)) {
      return sendText(http::status::forbidden, "Forbidden\n");
    }
    return upgrade();
  }
  if (path == "/upload") {
    if (req.method() != http::verb::post) return sendText(http::status::method_not_allowed, "Method Not Allowed\n");
    if (!context_->access.allows(target, origin)) return sendText(http::status::forbidden, "Forbidden\n");
    return startUpload();
  }
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    return sendText(http::status::method_not_allowed, "Method Not Allowed\n");
  }
  if (path == "/download") {
    if (!downloadAllowed(context_->access, target, origin, req["Sec-Fetch-Site"])) {
      return sendText(http::status::forbidden, "Forbidden\n");
    }
    return serveDownload();
  }
  if (path == "/check") {
    // A page whose bridge was refused asks whether its token is still this host's: after a
    // restart it is not (403), and only opening the newly printed address helps.
    if (!downloadAllowed(context_->access, target, origin, req["Sec-Fetch-Site"])) {
      return sendText(http::status::forbidden, "Forbidden\n");
    }
    return sendNoContent();
  }
  serveFile();
}

void HttpSession::upgrade() {
  // A server that is stopping answers no more upgrades: a page it answered 101 gets its close frame.
  auto upgrading = context_->sessions->beginUpgrade();
  if (!upgrading) return sendText(http::status::service_unavailable, "Service Unavailable\n");
  stream_.expires_never();
  // A client may send its first frames in the same packet as the request: they are the
  // WebSocket reader's, not lost with this session's buffer.
  std::string early = beast::buffers_to_string(buffer_.data());
  auto ws = std::make_shared<WsSession>(stream_.release_socket(), context_);
  ws->accept(header_->release(), std::move(*upgrading), std::move(early));
}

void HttpSession::serveFile() {
  const auto& req = header_->get();
  const auto found = context_->files.resolve(req.target());
  if (found.outcome == StaticLookup::Outcome::forbidden) return sendText(http::status::forbidden, "Forbidden\n");
  if (found.outcome == StaticLookup::Outcome::notFound) return sendText(http::status::not_found, "Not Found\n");
  const std::string policy = contentSecurityPolicy(context_->access.origin());
  sendFile(found.file, [&](Fields& fields) {
    fields.set(http::field::content_type, StaticFiles::contentType(found.file));
    fields.set(http::field::cache_control, cacheControlFor(found.file));
    fields.set("Content-Security-Policy", policy);
  });
}

void HttpSession::serveDownload() {
  const auto downloads = context_->app.container()->documents() / "Downloads";
  const auto found = resolveDownload(downloads, header_->get().target());
  if (found.outcome == DownloadLookup::Outcome::forbidden) return sendText(http::status::forbidden, "Forbidden\n");
  if (found.outcome == DownloadLookup::Outcome::notFound) return sendText(http::status::not_found, "Not Found\n");
  sendFile(found.file, [&](Fields& fields) {
    fields.set(http::field::content_type, "application/octet-stream");
    fields.set(http::field::content_disposition, attachmentDisposition(found.name));
    fields.set(http::field::cache_control, "no-store");
    fields.set("Content-Security-Policy", "default-src 'none'; sandbox");
  });
}

template <class Headers>
void HttpSession::sendFile(const fs::path& file, Headers headers) {
  const auto& req = header_->get();
  http::file_body::value_type body;
  beast::error_code ec;
  body.open(file.c_str(), beast::file_mode::scan, ec);
  if (ec) return sendText(http::status::not_found, "Not Found\n");
  const auto size = body.size();

  auto fill = [&](auto& res) {
    headers(res.base());
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(keepAlive_ && bodyRead_);
  };
  if (req.method() == http::verb::head) {
    http::response<http::empty_body> res{http::status::ok, req.version()};
    fill(res);
    res.content_length(size);
    return send(std::move(res));
  }
  http::response<http::file_body> res{std::piecewise_construct, std::make_tuple(std::move(body)),
                                      std::make_tuple(http::status::ok, req.version())};
  fill(res);
  res.content_length(size);
  send(std::move(res));
}

void HttpSession::startUpload() {
  const auto& req = header_->get();
  const auto pick = parseId(queryValue(req.target(), "pick"));
  if (!pick) return sendText(http::status::bad_request, "Bad Request: no pick id\n");
  if (!context_->picks->claim(*pick)) return sendText(http::status::conflict, "No chooser is waiting for this file\n");
  uploadPick_ = *pick;

  // A size known beforehand that the disk cannot hold is refused before a byte is stored.
  const fs::path uploads = context_->app.container()->tmp() / "uploads";
  if (const auto length = header_->content_length(); length) {
    if (const auto free = freeBytes(context_->app.container()->tmp()); free && *length > *free) {
      context_->picks->unclaim(uploadPick_);
      return sendText(http::status::insufficient_storage, "Not enough space in the data folder for this file (" +
                                                              std::to_string(*length) + " bytes, " +
                                                              std::to_string(*free) + " free)\n");
    }
  }

  // The browser's file name is outside input: only a plain name inside a fresh folder.
  const auto rawName = percentDecode(req[kFileNameHeader]);
  const fs::path folder = uploads / platform::newUuidString();
  uploadFile_ = folder / uploadFileName(rawName ? *rawName : "");

  std::error_code fec;
  http::file_body::value_type file;
  beast::error_code ec;
  if (auto made = platform::makeOwnerOnlyFolders(folder); !made) {
    ec = beast::error_code(made.error().code, boost::system::system_category());
  } else {
    file.open(uploadFile_.c_str(), beast::file_mode::write_new, ec);
    if (!ec && ::fchmod(file.file().native_handle(), 0600) != 0)
      ec = beast::error_code(errno, boost::system::system_category());
  }
  if (ec) {
    file.close();
    fs::remove_all(folder, fec);
    return failUpload(ec);
  }
  upload_.emplace(std::move(*header_));
  upload_->body_limit(boost::none);  // streamed to disk, never held in memory
  upload_->get().body() = std::move(file);
  // An empty body is complete with its header: reading for more would wait for the time-out.
  if (upload_->is_done()) return onUpload({});
  readUpload();
}

void HttpSession::readUpload() {
  // A large file over a slow link may take long; one that stops coming ends after the time-out.
  stream_.expires_after(kRequestTimeout);
  http::async_read_some(stream_, buffer_, *upload_,
                        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onUpload(ec); });
}

void HttpSession::onUpload(beast::error_code ec) {
  if (!ec && !upload_->is_done()) {
    // The page's scene went away or its chooser was cancelled: nothing would take the file.
    if (context_->picks->claimed(uploadPick_)) return readUpload();
    upload_->get().body().close();
    std::error_code fec;
    fs::remove_all(uploadFile_.parent_path(), fec);
    return sendText(http::status::gone, "The chooser was closed\n");
  }
  upload_->get().body().close();
  std::error_code fec;
  const fs::path folder = uploadFile_.parent_path();
  if (ec) {
    fs::remove_all(folder, fec);
    return failUpload(ec);
  }
  bodyRead_ = true;
  if (!context_->picks->finish(uploadPick_, uploadFile_)) {
    fs::remove_all(folder, fec);
    return sendText(http::status::gone, "The chooser was closed\n");
  }
  sendNoContent();
}

void HttpSession::sendNoContent() {
  http::response<http::empty_body> res{http::status::no_content, version_};
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(keepAlive_ && bodyRead_);
  send(std::move(res));
}

void HttpSession::failUpload(beast::error_code ec) {
  context_->picks->unclaim(uploadPick_);
  switch (uploadFailure(ec)) {
    case UploadFailure::connectionGone:
      return;  // nobody is left to read an answer
    case UploadFailure::diskFull:
      return sendText(http::status::insufficient_storage,
                      "Not enough space in the data folder for this file: " + ec.message() + "\n");
    case UploadFailure::badRequest:
      return sendText(http::status::bad_request, "Bad Request: " + ec.message() + "\n");
    case UploadFailure::storage:
      return sendText(http::status::internal_server_error, "The file cannot be stored: " + ec.message() + "\n");
  }
}

void HttpSession::sendText(http::status status, std::string_view text) {
  http::response<http::string_body> res{status, version_};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  // A body that was not read cannot be skipped reliably: end the connection after the answer.
  res.keep_alive(keepAlive_ && bodyRead_);
  res.body() = std::string(text);
  res.prepare_payload();
  send(std::move(res));
}

template <class Response>
void HttpSession::send(Response response) {
  auto res = std::make_shared<Response>(std::move(response));
  stream_.expires_after(kRequestTimeout);
  http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
    if (ec) return;
    if (res->need_eof()) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
      if (!self->bodyRead_) self->drainThenClose(std::chrono::steady_clock::now() + kDrainLimit);
      return;
    }
    self->readHeader();
  });
}

void HttpSession::drainThenClose(std::chrono::steady_clock::time_point until) {
  // A request body left unread at the close makes the kernel reset the connection, and the
  // browser then loses the answer it has not read yet: the body is read away first, for a while.
  if (std::chrono::steady_clock::now() >= until) return;
  if (drain_.empty()) drain_.resize(kDrainChunk);
  stream_.expires_after(kDrainIdle);
  stream_.async_read_some(boost::asio::buffer(drain_),
                          [self = shared_from_this(), until](beast::error_code ec, std::size_t) {
                            if (!ec) self->drainThenClose(until);
                          });
}

}  // namespace velnor::host
