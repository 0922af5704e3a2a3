#pragma once
// Bridge values are Boost.JSON values; objects have string keys.

#include <boost/json.hpp>

namespace velnor::bridge {
namespace json = boost::json;
using Object = boost::json::object;
using Value = boost::json::value;
}  // namespace velnor::bridge
