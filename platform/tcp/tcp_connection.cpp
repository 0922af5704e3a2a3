#include "platform/tcp/tcp_connection.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cassert>
#include <deque>

#include "platform/tcp/tcp_queue_asio.h"

namespace velnor::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// Reads land here first, so an idle socket holds no receive buffer of its own.
thread_local std::array<std::uint8_t, 65536> scratch;
}  // namespace

// Everything but construction runs on the strand.
struct TcpConnection::Impl : std::enable_shared_from_this<Impl> {
  struct Outgoing {
    std::vector<std::uint8_t> data;
    SendCompletion completion;
  };

  Impl(TcpStrand s, TcpEndpoint e, TcpOptions o)
      : strand(std::move(s)), resolver(strand), socket(strand), endpoint(std::move(e)), options(o) {}

  TcpStrand strand;
  tcp::resolver resolver;
  tcp::socket socket;
  const TcpEndpoint endpoint;
  const TcpOptions options;
  StateHandler stateHandler;
  TcpState state = TcpState::setup;
  std::deque<Outgoing> outgoing;
  std::size_t inFlight = 0;  // messages at the front of `outgoing` in the current write
  std::vector<asio::const_buffer> gathered;
  bool writing = false;
  bool receiving = false;
  // A receive asked for from inside a receive handler: run once that handler has returned.
  bool delivering = false;
  std::size_t nextMaximum = 0;
  ReceiveHandler nextHandler;

  bool over() const { return state == TcpState::failed || state == TcpState::cancelled; }

  void report(TcpState next, const std::optional<std::string>& error = std::nullopt) {
    state = next;
    if (!stateHandler) return;
    // Copied, so the handler may drop the connection's last owner from inside.
    StateHandler handler = stateHandler;
    runGuarded([&] { handler(next, error); });
  }

  void begin() {
    if (state != TcpState::setup) return;
    report(TcpState::preparing);
    if (over()) return;
    resolver.async_resolve(
        endpoint.host, std::to_string(endpoint.port), tcp::resolver::numeric_service,
        [self = shared_from_this()](const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
          if (self->over()) return;
          if (ec) return self->fail(ec);
          self->connect(results);
        });
  }

  void connect(const tcp::resolver::results_type& results) {
    asio::async_connect(socket, results,
                        [self = shared_from_this()](const boost::system::error_code& ec, const tcp::endpoint&) {
                          if (self->over()) return;
                          if (ec) return self->fail(ec);
                          self->becomeReady();
                        });
  }

  void becomeReady() {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(options.noDelay), ec);
    if (!ec) socket.set_option(asio::socket_base::keep_alive(options.keepAlive), ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) return fail(ec);
    report(TcpState::ready);
    if (!over()) writeNext();
  }

  void fail(const boost::system::error_code& ec) {
    closeAll();
    report(TcpState::failed, ec.message());
  }

  void closeAll() {
    boost::system::error_code ignored;
    resolver.cancel();
    socket.close(ignored);
    outgoing.clear();
  }

  void cancel() {
    if (state == TcpState::cancelled) return;
    closeAll();
    report(TcpState::cancelled);
    stateHandler = nullptr;
  }

  void receive(std::size_t maximum, ReceiveHandler handler) {
    if (over()) return;
    assert(state == TcpState::ready && !receiving);
    receiving = true;
    maximum = std::min(maximum, scratch.size());
    if (delivering) {
      nextMaximum = maximum;
      nextHandler = std::move(handler);
      return;
    }
    waitReadable(maximum, std::move(handler));
  }

  void waitReadable(std::size_t maximum, ReceiveHandler handler) {
    socket.async_wait(tcp::socket::wait_read, [self = shared_from_this(), maximum, handler = std::move(handler)](
                                                  const boost::system::error_code& ec) mutable {
      if (self->over()) return;
      if (ec) return self->finishReceive(std::move(handler), {}, false, ec);
      boost::system::error_code readError;
      const std::size_t n = self->socket.read_some(asio::buffer(scratch.data(), maximum), readError);
      if (readError == asio::error::would_block || readError == asio::error::try_again) {
        return self->waitReadable(maximum, std::move(handler));
      }
      if (readError == asio::error::eof) return self->finishReceive(std::move(handler), {}, true, {});
      if (readError) return self->finishReceive(std::move(handler), {}, false, readError);
      self->finishReceive(std::move(handler), std::span<const std::uint8_t>(scratch.data(), n), false, {});
    });
  }

  // Hands a result to `handler`. A busy stream is then read on at once, a few times, without a
  // round trip through the reactor; the handler is never entered from inside receive().
  void finishReceive(ReceiveHandler handler, std::span<const std::uint8_t> data, bool complete,
                     boost::system::error_code ec) {
    constexpr int kReadsInARow = 8;  // then other work of the queue gets its turn
    for (int round = 0;; ++round) {
      receiving = false;
      std::optional<std::string> error;
      if (ec) error = ec.message();
      delivering = true;
      runGuarded([&] { handler(data, complete, error); });
      delivering = false;
      if (!nextHandler) return;
      handler = std::move(nextHandler);
      nextHandler = nullptr;
      if (over()) return;
      if (round + 1 == kReadsInARow) return waitReadable(nextMaximum, std::move(handler));
      boost::system::error_code readError;
      const std::size_t n = socket.read_some(asio::buffer(scratch.data(), nextMaximum), readError);
      if (readError == asio::error::would_block || readError == asio::error::try_again) {
        return waitReadable(nextMaximum, std::move(handler));
      }
      data = {};
      complete = readError == asio::error::eof;
      ec = complete ? boost::system::error_code() : readError;
      if (!readError) data = std::span<const std::uint8_t>(scratch.data(), n);
    }
  }

  void send(std::vector<std::uint8_t> data, SendCompletion completion) {
    if (over()) return;
    outgoing.push_back(Outgoing{std::move(data), std::move(completion)});
    if (state == TcpState::ready) writeNext();
  }

  // Everything queued goes out in one gathered write; each message is completed in order after it.
  void writeNext() {
    if (writing || outgoing.empty()) return;
    writing = true;
    constexpr std::size_t kMaxGathered = 64;
    gathered.clear();
    for (const auto& message : outgoing) {
      if (gathered.size() == kMaxGathered) break;
      gathered.push_back(asio::buffer(message.data));
    }
    inFlight = gathered.size();
    asio::async_write(socket, gathered, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
      if (self->over()) return;
      self->writing = false;
      std::optional<std::string> error;
      if (ec) error = ec.message();
      std::deque<Outgoing> done;
      for (std::size_t i = 0; i < self->inFlight; ++i) {
        done.push_back(std::move(self->outgoing.front()));
        self->outgoing.pop_front();
      }
      self->inFlight = 0;
      for (auto& message : done) {
        if (message.completion) runGuarded([&] { message.completion(error); });
        // A completion may cancel: the rest are dropped then, as sends not yet done are.
        if (self->over()) return;
      }
      if (!ec) self->writeNext();
    });
  }
};

TcpConnection::TcpConnection(const TcpQueue& queue, TcpEndpoint endpoint, TcpOptions options)
    : impl_(std::make_shared<Impl>(queue.impl()->strand, std::move(endpoint), options)) {}

TcpConnection::~TcpConnection() { cancel(); }

void TcpConnection::setStateHandler(StateHandler handler) {
  asio::post(impl_->strand, [impl = impl_, handler = std::move(handler)]() mutable {
    if (impl->state == TcpState::setup) impl->stateHandler = std::move(handler);
  });
}

void TcpConnection::start() {
  asio::post(impl_->strand, [impl = impl_] { impl->begin(); });
}

// Receive and send are mostly called from handlers already on the strand: run them in place
// then (their completions never run inline, so nothing re-enters the caller).
void TcpConnection::receive(std::size_t maximum, ReceiveHandler handler) {
  asio::dispatch(impl_->strand, [impl = impl_, maximum, handler = std::move(handler)]() mutable {
    impl->receive(maximum, std::move(handler));
  });
}

void TcpConnection::send(std::vector<std::uint8_t> data, SendCompletion completion) {
  asio::dispatch(impl_->strand, [impl = impl_, data = std::move(data), completion = std::move(completion)]() mutable {
    impl->send(std::move(data), std::move(completion));
  });
}

void TcpConnection::cancel() {
  asio::post(impl_->strand, [impl = impl_] { impl->cancel(); });
}

}  // namespace velnor::platform
