#pragma once
// Opened URLs handed from a second `velnor URL` to the host already running for the same data
// folder, over an owner-only unix socket in that folder. Only processes of the same user are
// heard, and a URL is only handed to a socket that a process of the same user serves.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace velnor::host {

// DATA/velnor.sock
std::filesystem::path handoffSocketPath(const std::filesystem::path& dataDir);

enum class HandOff { delivered, noHost };

// Why a host does not take `url` (longer than 8,192 bytes, empty, or with a control character
// such as a tab or a line break); none when it is taken. Bytes that are not UTF-8 are taken
// (the page gets them as U+FFFD).
std::optional<std::string> urlRefusal(std::string_view url);

// Sends `urls` to the host listening at `socket`. `noHost` when none listens there (or one of
// another user); an error, naming each URL the host refused and why, when a host listens but
// did not take them all.
platform::Result<HandOff> handOffUrls(const std::filesystem::path& socket, const std::vector<std::string>& urls);

// Thread safety: start and stop from one thread; `onUrl` runs on the listener's own thread.
class UrlHandoffListener {
 public:
  explicit UrlHandoffListener(std::function<void(std::string url)> onUrl);
  ~UrlHandoffListener();  // stop()
  UrlHandoffListener(const UrlHandoffListener&) = delete;
  UrlHandoffListener& operator=(const UrlHandoffListener&) = delete;

  // Listens at `socket` (mode 0600). A socket file that nobody serves is replaced; one that a
  // running host serves is an error. Each sender hears per URL whether it was taken.
  platform::Result<void> start(const std::filesystem::path& socket);
  // Stops listening, joins the thread and removes the socket file. Idempotent.
  void stop();

 private:
  void run();
  void serve(platform::UniqueFd client);

  std::function<void(std::string)> onUrl_;
  std::filesystem::path path_;
  platform::UniqueFd listener_;
  platform::UniqueFd wakeRead_;
  platform::UniqueFd wakeWrite_;
  std::thread thread_;
};

}  // namespace velnor::host
