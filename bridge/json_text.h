#pragma once
// Parsing outside JSON text: the frames of the page and of the stdio peer.

#include <optional>
#include <string>
#include <string_view>

#include "bridge/json.h"

namespace velnor::bridge {

// The value of `text`, or none with the reason in `error`. Boost.JSON's rules (UTF-8 strings
// included), and more: a number beyond a double's range (1e400) is refused, as JSON has no
// infinity and any answer echoing it could not be parsed again. Thread safety: any thread.
// Its values (and copies made with their storage) are held in memory that is wiped when freed.
std::optional<Value> parseJson(std::string_view text, std::string& error);
// That storage: memory it gives back is wiped first. Thread safety: any thread.
json::storage_ptr wipingStorage();

}  // namespace velnor::bridge
