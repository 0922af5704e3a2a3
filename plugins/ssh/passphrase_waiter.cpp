/*
 * Hands one answer from the prompt's side to a blocked thread; the first resume() wins.
 */
#include "plugins/ssh/passphrase_waiter.h"

namespace velnor::plugins {

void PassphraseWaiter::resume(std::optional<platform::SecureBytes> answer) {
  {
    std::lock_guard lock(mutex_);
    if (resumed_) return;
    resumed_ = true;
    answer_ = std::move(answer);
  }
  resumedCv_.notify_all();
}

std::optional<platform::SecureBytes> PassphraseWaiter::wait() {
  std::unique_lock lock(mutex_);
  // The predicate makes a resume() that came before wait() count.
  resumedCv_.wait(lock, [&] { return resumed_; });
  return std::move(answer_);
}

}  // namespace velnor::plugins
