#pragma once
// The Asio side of the dispatcher, for platform code that runs Asio objects on the shared pool.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/dispatch.h"

namespace velnor::platform {

// A thread that runs one io_context of its own. Sockets live on one lane each, so their
// completions and the work posted to them stay on one thread: on the shared pool every step
// of a stream woke another worker, and those wake-ups cost more than the data work.
// Thread safety: any thread; stop() from one thread, not from the lane itself.
class IoLane {
 public:
  IoLane();
  ~IoLane();  // stop()
  IoLane(const IoLane&) = delete;
  IoLane& operator=(const IoLane&) = delete;

  boost::asio::io_context::executor_type executor() { return context_.get_executor(); }
  // Runs the work still pending (open sockets and timers must be closed first), then joins.
  void stop();

 private:
  boost::asio::io_context context_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::thread thread_;
};

struct Dispatcher::Impl {
  Impl(unsigned threads, unsigned laneCount);
  boost::asio::thread_pool pool;
  std::vector<std::unique_ptr<IoLane>> lanes;
  std::atomic<unsigned> nextLane{0};

  // The lane for a new socket, taken in turn.
  IoLane& lane() { return *lanes[nextLane.fetch_add(1, std::memory_order_relaxed) % lanes.size()]; }
};

}  // namespace velnor::platform
