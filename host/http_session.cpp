#include "host/http_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <chrono>
#include <system_error>
#include <utility>

#include "host/answer_headers.h"
#include "host/app_delegate.h"
#include "host/download_route.h"
#include "host/upload_name.h"
#include "host/ws_session.h"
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
  serveFile();
}

void HttpSession::upgrade() {
  stream_.expires_never();
  // A client may send its first frames in the same packet as the request: they are the
  // WebSocket reader's, not lost with this session's buffer.
  std::string early = beast::buffers_to_string(buffer_.data());
  auto ws = std::make_shared<WsSession>(stream_.release_socket(), context_);
  ws->accept(header_->release(), std::move(early));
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

  // The browser's file name is outside input: only a plain name inside a fresh folder.
  const auto rawName = percentDecode(req[kFileNameHeader]);
  const fs::path folder = context_->app.container()->tmp() / "uploads" / platform::newUuidString();
  uploadFile_ = folder / uploadFileName(rawName ? *rawName : "");

  std::error_code fec;
  fs::create_directories(folder, fec);
  http::file_body::value_type file;
  beast::error_code ec;
  if (!fec) file.open(uploadFile_.c_str(), beast::file_mode::write_new, ec);
  if (fec || ec) {
    context_->picks->unclaim(uploadPick_);
    const std::string why = fec ? fec.message() : ec.message();
    fs::remove_all(folder, fec);
    return sendText(http::status::internal_server_error, why + "\n");
  }
  upload_.emplace(std::move(*header_));
  upload_->body_limit(boost::none);  // streamed to disk, never held in memory
  upload_->get().body() = std::move(file);
  // A large file over a slow link may take long; a stalled one ends with the connection.
  stream_.expires_never();
  http::async_read(stream_, buffer_, *upload_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onUpload(ec); });
}

void HttpSession::onUpload(beast::error_code ec) {
  upload_->get().body().close();
  std::error_code fec;
  const fs::path folder = uploadFile_.parent_path();
  if (ec) {
    context_->picks->unclaim(uploadPick_);
    fs::remove_all(folder, fec);
    return;  // the connection is broken or the body malformed: nothing to answer on
  }
  bodyRead_ = true;
  if (!context_->picks->finish(uploadPick_, uploadFile_)) {
    fs::remove_all(folder, fec);
    return sendText(http::status::gone, "The chooser was closed\n");
  }
  http::response<http::empty_body> res{http::status::no_content, version_};
  res.keep_alive(keepAlive_);
  send(std::move(res));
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
      return;
    }
    self->readHeader();
  });
}

}  // namespace velnor::host
