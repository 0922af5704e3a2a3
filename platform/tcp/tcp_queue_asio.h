#pragma once
// The Asio side of TcpQueue, shared with TcpConnection.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <list>
#include <memory>

#include "platform/tcp/tcp_queue.h"
#include "platform/thread_start.h"

namespace velnor::platform {

using TcpStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

struct TcpQueue::Impl {
  explicit Impl(TcpStrand s) : strand(std::move(s)) {}
  TcpStrand strand;
  // Guarded by the strand: timers not yet fired. They are cancelled when the queue goes, so a
  // long time-out of a finished socket does not keep the pool from stopping.
  std::list<std::shared_ptr<boost::asio::steady_timer>> timers;
  bool closed = false;
};

}  // namespace velnor::platform
