#pragma once
// A one-shot wait for the answer to a passphrase prompt.

#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/crypto.h"

namespace velnor::plugins {

// Resumed once, with a passphrase or with none (refusal); later resumes are ignored.
// Thread safety: any thread.
class PassphraseWaiter {
 public:
  void resume(std::optional<platform::SecureBytes> answer);
  // Blocks until resumed; returns the answer.
  std::optional<platform::SecureBytes> wait();

 private:
  std::mutex mutex_;  // guards resumed_, answer_
  std::condition_variable resumedCv_;
  bool resumed_ = false;
  std::optional<platform::SecureBytes> answer_;
};

}  // namespace velnor::plugins
