// Feeds arbitrary server bytes through the packet framer and every reply parser.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "platform/ssh/sftp/packet_reader.h"

using namespace velnor::ssh::sftp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the stream is cut into chunks, as a socket might deliver it.
  std::size_t step = 1 + data[0];
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  PacketFramer framer;
  bool first = true;
  for (std::size_t pos = 0; pos < stream.size(); pos += step) {
    framer.append(stream.substr(pos, step));
    for (;;) {
      auto next = framer.next();
      if (!next) return 0;  // the stream cannot be resynchronised
      if (!*next) break;
      std::string_view body = **next;
      if (first) {
        first = false;
        (void)parseVersion(body);
        continue;
      }
      auto reply = parseReply(body);
      if (reply) {
        if (auto* ext = std::get_if<ExtendedReply>(&reply->body)) (void)parseLimits(ext->data);
      }
    }
  }
  return 0;
}
