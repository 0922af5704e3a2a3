// Connection options from the page: any JSON object, or any bytes as a host name.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plugins/ssh/option_values.h"
#include "plugins/ssh/ssh_session.h"

// Checks trimSpaces on the raw input, then builds an SshSession from it when it parses as a JSON
// object, trapping if sizes, ready timeout or endpoint ports leave their ranges. Input that is no
// JSON object, or options that create() refuses, end the run normally. Describing the endpoints
// and dropping the secrets are exercised without checking a result.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string trimmed = velnor::plugins::trimSpaces(text);
  if (trimmed.size() > text.size() || text.find(trimmed) == std::string_view::npos) __builtin_trap();

  boost::json::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (ec || !value.is_object()) return 0;
  auto session = velnor::plugins::SshSession::create("F", {}, value.get_object());
  if (session) {
    auto& s = **session;
    if (s.cols() < 1 || s.rows() < 1 || s.readyTimeoutMs() < 3000 || s.readyTimeoutMs() > 120000) __builtin_trap();
    for (const auto& endpoint : s.chain()) {
      if (endpoint->port() < 1 || endpoint->port() > 65535) __builtin_trap();
      (void)endpoint->describe();
      (void)endpoint->knownHostsName();
    }
    s.dropSecrets();
  }
  return 0;
}
