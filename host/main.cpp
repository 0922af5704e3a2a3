// velnor: the application host. Serves the web layer and the plugin bridge on 127.0.0.1, or one
// scene over standard input/output.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <thread>

#include "host/app_delegate.h"
#include "host/http_server.h"
#include "host/launch.h"
#include "host/memory_trim.h"
#include "host/options.h"
#include "host/stdio_transport.h"
#include "host/url_handoff.h"
#include "platform/task_set.h"
#include "platform/thread_start.h"
#include "plugins/catalog.h"

namespace {

int waitForSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int signal = 0;
  sigwait(&set, &signal);
  return 0;
}

}  // namespace

int serve(int argc, char** argv);

// Work still running after its bounded wait (a task stuck in the network) must not meet the
// exit handlers that tear down the libraries it is inside: the process then ends without them.
int main(int argc, char** argv) {
  int status = 1;
  // A fault nothing below caught ends the host with its text, as a failed start does.
  velnor::platform::runGuarded([&] { status = serve(argc, argv); },
                               [](std::string_view what) { std::cerr << "velnor: " << what << "\n"; });
  const bool settled = velnor::platform::TaskSet::process().waitAll(std::chrono::seconds(5));
  if (!settled || velnor::platform::TaskSet::runningInProcess() > 0) {
    std::fflush(stdout);
    std::_Exit(status);
  }
  return status;
}

int serve(int argc, char** argv) {
  using namespace velnor;
  int exitCode = 0;
  auto options = host::parseOptions(argc, argv, exitCode);
  if (!options) return exitCode;
  host::tuneAllocator();
  // What velnor makes below the data folder is for this user alone, whoever makes it.
  ::umask(077);

  // A reader that goes away must be an error on write, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Termination is taken by sigwait below; every other thread inherits the blocked mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // A host already serving this data folder takes the URLs; this process is done then.
  const auto socket = host::handoffSocketPath(options->dataDir);
  if (auto status = host::handOffToRunningHost(*options, std::cout, std::cerr)) return *status;

  bridge::Registry registry;
  plugins::registerPlugins(registry);
  host::AppDelegate app(registry, options->dataDir, options->urls);
  if (auto launched = app.didFinishLaunching(); !launched) {
    std::cerr << "velnor: " << launched.error().message << "\n";
    return 1;
  }
  host::FolderOwner owner;
  if (auto status = host::claimDataFolder(owner, *options, *app.container(), std::cout, std::cerr)) return *status;
  host::MemoryTrimmer trimmer;

  if (options->stdio) {
    // SIGTERM and SIGINT end the input: what came is answered and running work finishes.
    host::StdioTransport transport(app, STDIN_FILENO, STDOUT_FILENO);
    host::UrlHandoffListener urls([&transport](const std::string& url) { transport.openUrl(url); });
    if (owner.owns()) (void)urls.start(socket);  // without it, later URLs are refused to their sender
    std::atomic<bool> finished{false};
    std::thread signals = platform::startThread("velnor-signals", [&] {
      waitForSignal();
      if (!finished) transport.stop();
    });
    const int status = transport.run();
    finished = true;
    // Blocked everywhere and taken by that thread's sigwait: it wakes, it is not terminated.
    pthread_kill(signals.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
    signals.join();
    return status;
  }

  if (options->webRoot.empty()) {
    std::cerr << "velnor: no page to serve: the program's own location is unknown; give --web-root\n";
    return 1;
  }
  if (std::error_code ec; !std::filesystem::is_regular_file(options->webRoot / "index.html", ec)) {
    std::cerr << "velnor: no page to serve: " << (options->webRoot / "index.html").string() << " not found\n";
    return 1;
  }
  host::HttpServer server(app, host::serverConfig(*options, *app.container()));
  if (auto started = server.start(); !started) {
    std::cerr << "velnor: " << started.error().message << "\n";
    return 1;
  }
  host::UrlHandoffListener urls([&server](const std::string& url) { server.openUrl(url); });
  if (auto listening = urls.start(socket); !listening) {
    // Serving still works; only later opened URLs go elsewhere.
    std::cerr << "velnor: opened URLs are not taken: " << listening.error().message << "\n";
  }
  std::cout << "velnor: serving " << server.pageUrl() << std::endl;
  host::announce(*options, *app.container(), server);
  waitForSignal();
  urls.stop();
  server.stop();
  return 0;
}
