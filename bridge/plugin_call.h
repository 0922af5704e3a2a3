#pragma once
// One incoming plugin method call: typed getters over its argument object, and its one answer.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/json.h"

namespace velnor::bridge {

// How a call was answered, as handed to the transport.
struct CallAnswer {
  bool resolved = false;
  Object data;          // resolved: the result object ({} for "no data")
  std::string message;  // rejected: the message, nothing else
  bool secret = false;  // resolved: `data` holds a secret; every copy the host makes is wiped once sent
};

// Thread safety: any thread. Getters are const and safe at once from several threads; the
// first of resolve/reject wins and later answers are ignored. A call destroyed unanswered is
// rejected with kUnansweredText, so the page never waits forever.
class PluginCall {
 public:
  using Responder = std::function<void(CallAnswer)>;
  static constexpr std::string_view kUnansweredText = "internal error: the call was dropped without an answer";

  PluginCall(std::string method, Object options, Responder responder);
  ~PluginCall();
  PluginCall(const PluginCall&) = delete;
  PluginCall& operator=(const PluginCall&) = delete;

  const std::string& method() const { return method_; }

  // The whole argument object.
  const Object& getObject() const { return options_; }
  // A string value; missing when absent or not a string.
  std::optional<std::string> getString(std::string_view key) const;
  std::string getString(std::string_view key, std::string_view fallback) const;
  // An integer; absent, not a number, or a number with a fraction count as missing.
  std::optional<std::int64_t> getInt(std::string_view key) const;
  // A boolean; absent or not a boolean gives `fallback`.
  bool getBool(std::string_view key, bool fallback) const;
  // Any number (integers included) as a double; missing when absent or not a number.
  std::optional<double> getNumber(std::string_view key) const;
  // An array of strings; absent, not an array, or holding any non-string gives an empty list.
  std::vector<std::string> getArray(std::string_view key) const;
  // The raw value, or nullptr when absent.
  const Value* get(std::string_view key) const;

  void resolve();
  void resolve(Object data);
  // For an answer that carries a secret (a decrypted password): `data` made in wipingStorage(),
  // and the frame it becomes wiped once it is written.
  void resolveSecret(Object data);
  void reject(std::string message);
  bool isAnswered() const { return answered_.load(); }

 private:
  bool claim();

  std::string method_;
  Object options_;
  Responder responder_;
  std::atomic<bool> answered_{false};
};

using Call = std::shared_ptr<PluginCall>;

}  // namespace velnor::bridge
