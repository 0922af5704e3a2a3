/*
 * Runs all work and all timer changes of one queue on a single strand, which is why the timer list
 * and the closed flag need no lock.
 */
#include "platform/tcp/tcp_queue.h"

#include <boost/asio/post.hpp>

#include "platform/dispatch_asio.h"
#include "platform/tcp/tcp_queue_asio.h"

namespace velnor::platform {

TcpQueue::TcpQueue(Dispatcher& dispatcher, std::string label)
    : label_(std::move(label)),
      impl_(std::make_shared<Impl>(boost::asio::make_strand(dispatcher.impl().lane().executor()))) {}

TcpQueue::~TcpQueue() {
  boost::asio::post(impl_->strand, [impl = impl_] {
    impl->closed = true;
    // Cancelling only queues the wait handlers, so none of them erases from the list during this
    // loop.
    for (auto& timer : impl->timers) timer->cancel();
  });
}

void TcpQueue::async(std::function<void()> work) {
  boost::asio::post(impl_->strand, [impl = impl_, work = std::move(work)] { runGuarded(work); });
}

void TcpQueue::asyncAfter(std::chrono::milliseconds delay, std::function<void()> work) {
  // Fixed on the caller's thread, so time spent waiting for the strand counts towards the delay.
  const auto deadline = std::chrono::steady_clock::now() + delay;
  boost::asio::post(impl_->strand, [impl = impl_, deadline, work = std::move(work)]() mutable {
    if (impl->closed) return;
    auto timer = std::make_shared<boost::asio::steady_timer>(impl->strand, deadline);
    impl->timers.push_front(timer);
    timer->async_wait([impl, it = impl->timers.begin(), work = std::move(work)](const boost::system::error_code& ec) {
      // Erased on expiry and on cancellation alike; a list iterator stays valid while other timers
      // come and go.
      impl->timers.erase(it);
      if (!ec) runGuarded(work);
    });
  });
}

bool TcpQueue::isCurrent() const { return impl_->strand.running_in_this_thread(); }

}  // namespace velnor::platform
