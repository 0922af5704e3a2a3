#pragma once
// The Asio side of the dispatcher, for platform code that runs Asio objects on the shared pool.

#include <boost/asio/thread_pool.hpp>

#include "platform/dispatch.h"

namespace velnor::platform {

struct Dispatcher::Impl {
  explicit Impl(unsigned threads) : pool(threads) {}
  boost::asio::thread_pool pool;
};

}  // namespace velnor::platform
