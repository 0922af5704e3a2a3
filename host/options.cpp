/*
 * Turns the command line into HostOptions, filling in defaults for the folders that were not
 * given. A result without options means the process should end with the status left in `exitCode`;
 * on success `exitCode` is not touched.
 */
#include "host/options.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "host/web_root.h"
#include "platform/container.h"

namespace velnor::host {

std::optional<HostOptions> parseOptions(int argc, char** argv, int& exitCode) {
  HostOptions options;
  CLI::App cli{"Velnor host: serves the web layer and its plugins on 127.0.0.1", "velnor"};
  // Both folders are read as text first, where empty stands for not given and selects the default
  // further down.
  std::string dataDir;
  std::string webRoot;
  auto* port = cli.add_option("--port", options.port,
                              "TCP port on 127.0.0.1 (0 = a free port; default: the one of the last start)");
  cli.add_option("--data-dir", dataDir, "data folder (default $XDG_DATA_HOME/velnor or ~/.local/share/velnor)");
  cli.add_option("--web-root", webRoot, "folder of the page to serve (default: the page installed with velnor)");
  cli.add_flag("--stdio", options.stdio, "one scene on standard input/output, one frame per line");
  cli.add_flag("--no-browser", options.noBrowser, "do not open the page in the desktop's browser");
  cli.add_option("urls", options.urls, "URLs to open, delivered with the first scene's start");
  cli.set_version_flag("--version", VELNOR_VERSION);
  try {
    // --help and --version leave by an exception as well, for which cli.exit prints the text and
    // returns 0.
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 has a code per kind of mistake; a caller only needs "asked for help" or "usage error".
    exitCode = cli.exit(e) == 0 ? 0 : kUsageError;
    return std::nullopt;
  }
  // `--port 0` and no --port both leave the number at 0; only the count tells them apart, and
  // serverConfig turns to the remembered port just in the second case.
  options.portGiven = port->count() > 0;
  if (dataDir.empty()) {
    auto root = platform::Container::defaultRoot();
    if (!root) {
      std::cerr << "velnor: " << root.error().message << "\n";
      exitCode = 1;
      return std::nullopt;
    }
    options.dataDir = std::move(*root);
  } else {
    options.dataDir = dataDir;
  }
  options.webRoot = webRoot.empty() ? defaultWebRoot() : std::filesystem::path(webRoot);
  return options;
}

}  // namespace velnor::host
