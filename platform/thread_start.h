#pragma once
// The one way this process starts a thread or runs work at a thread's top: named, and guarded,
// because an exception leaving a thread's entry ends the whole process (every page, every session).

#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/thread_name.h"

namespace velnor::platform {

// Runs `work`. An exception that escapes it stops there: `onEscape(text)` hears of it, `text`
// saying what it was; whatever `onEscape` throws in turn is dropped. True when `work` returned.
template <class Work, class OnEscape>
bool runGuarded(Work&& work, OnEscape&& onEscape) noexcept {
  std::string text;
  try {
    std::forward<Work>(work)();
    return true;
  } catch (const std::exception& e) {
    try {
      text = e.what();
    } catch (...) {
    }
  } catch (...) {
  }
  try {
    std::forward<OnEscape>(onEscape)(text.empty() ? std::string_view("unknown exception") : std::string_view(text));
  } catch (...) {
  }
  return false;
}

template <class Work>
bool runGuarded(Work&& work) noexcept {
  return runGuarded(std::forward<Work>(work), [](std::string_view) {});
}

// A thread named `name` that runs `work` guarded (see runGuarded). Throws std::system_error,
// as std::thread does, when no thread can be made.
template <class Work, class OnEscape>
std::thread startThread(std::string_view name, Work work, OnEscape onEscape) {
  return std::thread(
      [label = std::string(name), work = std::move(work), onEscape = std::move(onEscape)]() mutable noexcept {
        nameThisThread(label);
        runGuarded(work, onEscape);
      });
}

template <class Work>
std::thread startThread(std::string_view name, Work work) {
  return startThread(name, std::move(work), [](std::string_view) {});
}

}  // namespace velnor::platform
