#include "bridge/json_text.h"

#include <cmath>
#include <new>

#include "platform/crypto.h"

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

// Frames may carry passwords, key texts and passphrases: whatever held a parsed frame is
// wiped when it is given back, so nothing of a secret stays in freed memory.
class WipingResource final : public json::memory_resource {
 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    return ::operator new(bytes, std::align_val_t(align));
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    platform::wipe(p, bytes);
    ::operator delete(p, std::align_val_t(align));
  }
  bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

json::storage_ptr wipingStorage() {
  // A process-wide singleton, never destroyed: values made with it may live until exit.
  static auto* resource = new WipingResource();
  return json::storage_ptr(resource);
}

namespace {

// Bytes of stack below the parse's caller that the parser may have used: it unescapes strings
// into a 4 KiB buffer of its own there, in the frame that reads an escaped string, some frames
// deep (the nesting limit bounds how many).
constexpr std::size_t kParserStackBytes = std::size_t{24} * 1024;

// Wipes the stack the parser used, from a frame of its own at the same depth as the parser's.
[[gnu::noinline]] void wipeParserStack() {
  unsigned char below[kParserStackBytes];
  platform::wipe(below, sizeof below);
}

std::optional<Value> parseWiping(std::string_view text, boost::system::error_code& ec) {
  // The parser's own working memory (on this stack first) held the strings too.
  unsigned char temp[BOOST_JSON_STACK_BUFFER_SIZE];
  std::optional<Value> value;
  {
    json::parser parser(wipingStorage(), json::parse_options(), temp, sizeof temp);
    parser.reset(wipingStorage());
    parser.write(text.data(), text.size(), ec);
    if (!ec) value = parser.release();
  }
  platform::wipe(temp, sizeof temp);
  // Only an escaped string goes through that buffer (a keystroke's Enter, a key text's lines).
  if (text.find('\\') != std::string_view::npos) wipeParserStack();
  return value;
}

}  // namespace

std::optional<Value> parseJson(std::string_view text, std::string& error) {
  boost::system::error_code ec;
  auto parsed = parseWiping(text, ec);
  if (ec || !parsed) {
    error = ec.message();
    return std::nullopt;
  }
  Value value = std::move(*parsed);
  // The parser's nesting limit keeps this walk shallow.
  if (!allFinite(value)) {
    error = "number out of range";
    return std::nullopt;
  }
  return value;
}

}  // namespace velnor::bridge
