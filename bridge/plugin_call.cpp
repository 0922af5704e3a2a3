#include "bridge/plugin_call.h"

#include <cmath>
#include <limits>

namespace velnor::bridge {

PluginCall::PluginCall(std::string method, Object options, Responder responder)
    : method_(std::move(method)), options_(std::move(options)), responder_(std::move(responder)) {}

PluginCall::~PluginCall() {
  if (claim()) {
    try {
      responder_(CallAnswer{false, {}, std::string(kUnansweredText)});
    } catch (...) {
    }
  }
}

bool PluginCall::claim() {
  bool expected = false;
  return answered_.compare_exchange_strong(expected, true);
}

const Value* PluginCall::get(std::string_view key) const { return options_.if_contains(key); }

std::optional<std::string> PluginCall::getString(std::string_view key) const {
  const Value* v = get(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::string PluginCall::getString(std::string_view key, std::string_view fallback) const {
  auto v = getString(key);
  return v ? std::move(*v) : std::string(fallback);
}

std::optional<std::int64_t> PluginCall::getInt(std::string_view key) const {
  const Value* v = get(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    const auto u = v->get_uint64();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_double()) {
    // 3.0 is an integer the page wrote as a float; 3.5, NaN and out-of-range values are not.
    const double d = v->get_double();
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

bool PluginCall::getBool(std::string_view key, bool fallback) const {
  const Value* v = get(key);
  if (v == nullptr || !v->is_bool()) return fallback;
  return v->get_bool();
}

std::optional<double> PluginCall::getNumber(std::string_view key) const {
  const Value* v = get(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_double()) return v->get_double();
  return std::nullopt;
}

std::vector<std::string> PluginCall::getArray(std::string_view key) const {
  const Value* v = get(key);
  if (v == nullptr || !v->is_array()) return {};
  std::vector<std::string> out;
  out.reserve(v->get_array().size());
  for (const auto& item : v->get_array()) {
    if (!item.is_string()) return {};
    out.emplace_back(item.get_string());
  }
  return out;
}

void PluginCall::resolve() { resolve(Object{}); }

void PluginCall::resolve(Object data) {
  if (!claim()) return;
  responder_(CallAnswer{true, std::move(data), {}});
}

void PluginCall::resolveSecret(Object data) {
  if (!claim()) return;
  responder_(CallAnswer{true, std::move(data), {}, true});
}

void PluginCall::reject(std::string message) {
  if (!claim()) return;
  responder_(CallAnswer{false, {}, std::move(message)});
}

}  // namespace velnor::bridge
