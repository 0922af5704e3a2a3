#include "bridge/json_text.h"

#include <cmath>

namespace velnor::bridge {

namespace {

bool allFinite(const Value& value) {
  switch (value.kind()) {
    case json::kind::double_:
      return std::isfinite(value.get_double());
    case json::kind::array:
      for (const auto& item : value.get_array()) {
        if (!allFinite(item)) return false;
      }
      return true;
    case json::kind::object:
      for (const auto& [key, item] : value.get_object()) {
        if (!allFinite(item)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

std::optional<Value> parseJson(std::string_view text, std::string& error) {
  boost::system::error_code ec;
  Value value = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) {
    error = ec.message();
    return std::nullopt;
  }
  // The parser's nesting limit keeps this walk shallow.
  if (!allFinite(value)) {
    error = "number out of range";
    return std::nullopt;
  }
  return value;
}

}  // namespace velnor::bridge
