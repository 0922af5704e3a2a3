#pragma once
// The steps of a start that decide which process serves a data folder, and on which port.

#include <optional>
#include <ostream>

#include "host/folder_owner.h"
#include "host/http_server.h"
#include "host/options.h"
#include "platform/container.h"

namespace velnor::host {

// The command line's URLs: refused ones end the start (status 1, with the reason on `err`);
// with a host already serving the data folder (not for --stdio) they go to it and this process
// is done (0 when it took them all, else 1). None: the start goes on.
std::optional<int> handOffToRunningHost(const HostOptions& options, std::ostream& out, std::ostream& err);

// Claims the data folder; its owner clears what earlier runs left (clearLeftovers). A page is
// served only by the owner: a second served host hands its URLs to the first once that one
// listens, and otherwise stops, saying why (the exit status). A stdio scene runs either way,
// but without the folder's URLs and clean-up when it does not own it.
std::optional<int> claimDataFolder(FolderOwner& owner, const HostOptions& options, const platform::Container& container,
                                   std::ostream& out, std::ostream& err);

// The server's settings: without --port the port of the last start, or a free one when that
// is taken.
ServerConfig serverConfig(const HostOptions& options, const platform::Container& container);

// Once serving: the port is remembered (without --port), and the page opened in the desktop's
// browser when there is a display (unless --no-browser).
void announce(const HostOptions& options, const platform::Container& container, const HttpServer& server);

}  // namespace velnor::host
