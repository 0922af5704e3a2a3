// Bytes from a page, as the bridge WebSocket reads them: the first byte picks how the stream is
// cut, and however it is cut the reader must see the same messages.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/ws_frames.h"

namespace {
constexpr std::size_t kMax = 4096;

std::vector<velnor::host::WsFrameReader::Event> read(const char* data, std::size_t size, std::size_t piece) {
  velnor::host::WsFrameReader reader(velnor::host::WsFrameReader::Role::server, kMax);
  std::vector<velnor::host::WsFrameReader::Event> events;
  for (std::size_t at = 0; at < size; at += piece) reader.feed(data + at, std::min(piece, size - at), events);
  return events;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 16 + 1;
  const char* stream = reinterpret_cast<const char*>(data + 1);
  const auto whole = read(stream, size - 1, size);
  const auto cut = read(stream, size - 1, piece);
  if (whole.size() != cut.size()) __builtin_trap();
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (whole[i].kind != cut[i].kind || whole[i].payload != cut[i].payload || whole[i].code != cut[i].code) {
      __builtin_trap();
    }
    if (whole[i].payload.size() > kMax) __builtin_trap();
  }
  return 0;
}
