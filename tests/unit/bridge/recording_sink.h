#pragma once
// A FrameSink that keeps every frame, for tests that drive a Bridge in-process.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/frame_sink.h"
#include "bridge/json.h"

namespace velnor::testing {

// Thread safety: any thread.
class RecordingSink : public bridge::FrameSink {
 public:
  void send(std::string frame) override {
    {
      std::lock_guard lock(mutex_);
      frames_.push_back(bridge::json::parse(frame).as_object());
    }
    changed_.notify_all();
  }

  // Waits until at least `count` frames arrived; returns them all.
  std::vector<bridge::Object> waitFor(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return frames_.size() >= count; });
    return frames_;
  }

 private:
  std::mutex mutex_;  // guards frames_
  std::condition_variable changed_;
  std::vector<bridge::Object> frames_;
};

}  // namespace velnor::testing
