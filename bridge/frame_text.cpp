#include "bridge/frame_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "platform/text.h"

namespace velnor::bridge {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// True when some byte of `word` is zero.
constexpr bool hasZeroByte(std::uint64_t word) { return ((word - kOnes) & ~word & kHighs) != 0; }

// True when `text` holds a quote, a backslash or a control character (what the serializer
// escapes), or a byte above 0x7f (which must be checked to be UTF-8). Frames carry long base64
// texts, so this scan is on the hot path of every stream.
bool needsEscaping(json::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
#ifdef __SSE2__
  // Sixty-four bytes a turn: a byte at or below 0x1f, or equal to '"' or '\\'.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1f);
  const auto special = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(v, control), control);
    // The byte itself: its high bit is set for anything above 0x7f.
    return _mm_or_si128(_mm_or_si128(low, v), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
  };
  for (; end - p >= 64; p += 64) {
    const __m128i any =
        _mm_or_si128(_mm_or_si128(special(p), special(p + 16)), _mm_or_si128(special(p + 32), special(p + 48)));
    if (_mm_movemask_epi8(any) != 0) return true;
  }
  for (; end - p >= 16; p += 16) {
    if (_mm_movemask_epi8(special(p)) != 0) return true;
  }
#endif
  // Eight bytes at a time: a byte below 0x20, or equal to '"' or '\\'.
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const bool control = ((word - 0x20 * kOnes) & ~word & kHighs) != 0;
    if (control || (word & kHighs) != 0) return true;
    if (hasZeroByte(word ^ ('"' * kOnes)) || hasZeroByte(word ^ ('\\' * kOnes))) return true;
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return true;
  }
  return false;
}

// The quoted text as the serializer writes it, escaped straight into `out`: no copy of it is
// left anywhere else (the serializer's would be, on its stack and in a string of its own).
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto plain = [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\'; };
  for (std::size_t i = 0; i < text.size();) {
    // A run that needs no escape goes in one piece.
    std::size_t end = i;
    while (end < text.size() && plain(text[end])) ++end;
    out.append(text.data() + i, end - i);
    if (end == text.size()) break;
    const char c = text[end];
    const auto byte = static_cast<unsigned char>(c);
    i = end + 1;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      out.push_back('\\');
      out.push_back(c == '\b' ? 'b' : c == '\t' ? 't' : c == '\n' ? 'n' : c == '\f' ? 'f' : 'r');
    } else {
      const char escape[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xf]};
      out.append(escape, sizeof escape);
    }
  }
  out.push_back('"');
}

void appendString(std::string& out, json::string_view text) {
  if (needsEscaping(text)) {
    // A text frame must be UTF-8 (a browser drops the connection otherwise): bytes that are not
    // are sent as U+FFFD. The plugins refuse such texts where they matter (paths).
    const std::string_view view(text.data(), text.size());
    if (!platform::isUtf8(view)) {
      appendEscaped(out, platform::utf8Sanitize(view));
      return;
    }
    appendEscaped(out, view);
    return;
  }
  out.push_back('"');
  out.append(text.data(), text.size());
  out.push_back('"');
}

template <class Integer>
void appendInteger(std::string& out, Integer n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

void append(std::string& out, const Value& value);

void appendObject(std::string& out, const Object& object) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, item] : object) {
    if (!first) out.push_back(',');
    first = false;
    appendString(out, key);
    out.push_back(':');
    append(out, item);
  }
  out.push_back('}');
}

void append(std::string& out, const Value& value) {
  switch (value.kind()) {
    case json::kind::object:
      return appendObject(out, value.get_object());
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        append(out, item);
      }
      out.push_back(']');
      return;
    }
    case json::kind::string:
      return appendString(out, value.get_string());
    case json::kind::int64:
      return appendInteger(out, value.get_int64());
    case json::kind::uint64:
      return appendInteger(out, value.get_uint64());
    case json::kind::double_:
      // No strict parser takes Infinity or NaN (JSON has no such numbers): null, as a browser's
      // JSON.stringify writes them. Finite ones in the serializer's own format.
      if (!std::isfinite(value.get_double())) {
        out += "null";
        return;
      }
      out += json::serialize(value);
      return;
    case json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return;
    case json::kind::null:
      out += "null";
      return;
  }
}

// Room for the text when each byte of a string takes `perByte` bytes: 1 when nothing needs
// escaping (so a long string is copied once), 6 at most (an escape like \u001f).
std::size_t room(const Value& value, std::size_t perByte) {
  switch (value.kind()) {
    case json::kind::object: {
      std::size_t n = 2;
      for (const auto& [key, item] : value.get_object()) n += perByte * key.size() + 4 + room(item, perByte);
      return n;
    }
    case json::kind::array: {
      std::size_t n = 2;
      for (const auto& item : value.get_array()) n += 1 + room(item, perByte);
      return n;
    }
    case json::kind::string:
      return perByte * value.get_string().size() + 2;
    default:
      return 32;
  }
}

std::string objectText(const Object& object, std::size_t perByte) {
  std::size_t size = 2;
  for (const auto& [key, item] : object) size += perByte * key.size() + 4 + room(item, perByte);
  std::string out;
  out.reserve(size);
  appendObject(out, object);
  return out;
}

}  // namespace

std::string toFrameText(const Value& value) {
  std::string out;
  out.reserve(room(value, 1));
  append(out, value);
  return out;
}

std::string toFrameText(const Object& object) { return objectText(object, 1); }

std::string toSecretFrameText(const Object& object) { return objectText(object, 6); }

}  // namespace velnor::bridge
