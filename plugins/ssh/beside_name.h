#pragma once
// The name of a file made beside another (a part file, a save's temporary file) that still fits
// where the other one does.

#include <string>
#include <string_view>

namespace velnor::plugins {

// `path` and `suffix`; where the last name of that would pass the 255 bytes a file system takes,
// that name is cut at a character's start and given a hash of the whole name, so that long names
// sharing a start stay apart, and the same name gets the same result. Thread safety: any thread.
std::string besideName(std::string_view path, std::string_view suffix);

}  // namespace velnor::plugins
