#include "platform/dispatch.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <thread>

#include "platform/dispatch_asio.h"
#include "platform/thread_start.h"

namespace velnor::platform {

namespace {
unsigned poolSize(unsigned requested) {
  if (requested != 0) return requested;
  return std::max(2u, std::thread::hardware_concurrency());
}

// One lane carries many sockets; a few spread a busy host over cores.
unsigned laneCount() { return std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u); }
}  // namespace

IoLane::IoLane()
    : guard_(context_.get_executor()), thread_(startThread("velnor-io", [this] {
        // A handler that threw leaves the context as it was: the lane carries on with the rest.
        while (!runGuarded([this] { context_.run(); })) {
        }
      })) {}

IoLane::~IoLane() { stop(); }

void IoLane::stop() {
  guard_.reset();
  if (thread_.joinable()) thread_.join();
}

Dispatcher::Impl::Impl(unsigned threads, unsigned count) : pool(threads) {
  for (unsigned i = 0; i < count; ++i) lanes.push_back(std::make_unique<IoLane>());
}

Dispatcher::Dispatcher(unsigned threads) : impl_(std::make_unique<Impl>(poolSize(threads), laneCount())) {}

Dispatcher::~Dispatcher() { stop(); }

void Dispatcher::stop() {
  impl_->pool.join();
  for (auto& lane : impl_->lanes) lane->stop();
}

struct SerialQueue::Impl {
  explicit Impl(boost::asio::thread_pool& pool) : strand(boost::asio::make_strand(pool.get_executor())) {}
  boost::asio::strand<boost::asio::thread_pool::executor_type> strand;
};

SerialQueue::SerialQueue(Dispatcher& dispatcher, std::string label)
    : label_(std::move(label)), impl_(std::make_shared<Impl>(dispatcher.impl().pool)) {}

SerialQueue::~SerialQueue() = default;

void SerialQueue::async(std::function<void()> work) {
  // The strand keeps itself alive while work is queued; the handler holds impl_ for isCurrent().
  boost::asio::post(impl_->strand, [impl = impl_, work = std::move(work)] { runGuarded(work); });
}

void SerialQueue::asyncAfter(std::chrono::milliseconds delay, std::function<void()> work) {
  auto timer = std::make_shared<boost::asio::steady_timer>(impl_->strand, delay);
  timer->async_wait(
      [impl = impl_, timer, work = std::move(work)](const boost::system::error_code&) { runGuarded(work); });
}

bool SerialQueue::isCurrent() const { return impl_->strand.running_in_this_thread(); }

}  // namespace velnor::platform
