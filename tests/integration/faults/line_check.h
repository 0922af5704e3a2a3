#pragma once
// Checks a terminal's output as it streams in: the numbered lines a command prints (`seq`, or
// "L1", "L2", ... with a prefix) each once and in order, and its end marker.

#include <charconv>
#include <string>
#include <string_view>

namespace velnor::testing {

// Thread safety: one thread at a time.
class LineCheck {
 public:
  LineCheck(std::string prefix, std::string endMarker) : prefix_(std::move(prefix)), end_(std::move(endMarker)) {}

  void feed(std::string_view bytes) {
    for (const char c : bytes) {
      if (c != '\n') {
        if (line_.size() < 64) line_.push_back(c);
        continue;
      }
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      take(line_);
      line_.clear();
    }
  }
  // Lines 1..`lines` came, in order, and then the end marker.
  bool whole(int lines) const { return ended_ && !wrong_ && next_ == lines + 1; }
  bool ended() const { return ended_; }
  std::string what() const {
    return "reached line " + std::to_string(next_ - 1) + (wrong_ ? ", first out of order: " + firstWrong_ : "") +
           (ended_ ? "" : ", no end");
  }

 private:
  void take(std::string_view line) {
    if (line == end_) ended_ = true;
    if (line.size() <= prefix_.size() || line.substr(0, prefix_.size()) != prefix_) return;
    line.remove_prefix(prefix_.size());
    int n = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), n);
    if (error != std::errc() || end != line.data() + line.size()) return;
    if (n != next_ && !wrong_) {
      wrong_ = true;
      firstWrong_ = std::to_string(n) + " where " + std::to_string(next_) + " was due";
    }
    next_ = n + 1;
  }

  std::string prefix_;
  std::string end_;
  std::string line_;
  int next_ = 1;
  bool wrong_ = false;
  std::string firstWrong_;
  bool ended_ = false;
};

}  // namespace velnor::testing
