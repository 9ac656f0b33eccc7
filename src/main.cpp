// Entry point: parse the options, build the engine objects, start the
// service, open the page, and wait for a stop request.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/content.h"
#include "engine/index.h"
#include "engine/scanner.h"
#include "engine/watcher.h"
#include "gui/run_app.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/flags.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/runtime_file.h"
#include "platform/thread_annotations.h"
#include "server/server.h"

namespace {

// The runtime file through which `velk` finds this service: written once the
// port is known, rewritten whenever another root becomes current, removed at
// exit. Calls come from the main thread and from request threads.
class RuntimeFile {
 public:
  void Publish(int port, const std::string& secret, const std::string& root) EXCLUDES(mu_) {
    velk::MutexLock lock(mu_);
    if (closed_ || port <= 0) return;
    velk::runtime::ServiceInfo info;
    info.port = port;
    info.secret = secret;
    info.root = velk::env::Absolute(root);
    info.pid = velk::runtime::CurrentPid();
    info.startedMs = startedMs_;
    velk::Result<std::string> file = velk::runtime::Publish(info);
    if (file.ok()) {
      file_ = *file;
    } else if (!warned_) {
      warned_ = true;
      velk::Logf("[Server] runtime file not written, velk will not find this service: {}",
                 file.status().Message());
    }
  }
  void Withdraw() EXCLUDES(mu_) {
    velk::MutexLock lock(mu_);
    closed_ = true;
    if (!file_.empty()) velk::runtime::Withdraw(file_);
  }

 private:
  velk::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  bool warned_ GUARDED_BY(mu_) = false;
  std::string file_ GUARDED_BY(mu_);
  const int64_t startedMs_ = velk::runtime::NowMs();
};

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: stop requests must reach only the wait below.
  velk::console::Init();
  std::string root;
  bool nogui = false;
  std::vector<velk::FlagSpec> specs = {
      {"path", false, "Initial path to index (default: C:\\ on Windows)", &root, nullptr},
      {"nogui", true, "Run in headless mode without browser window", nullptr, &nogui},
  };
  std::vector<std::string> args = velk::console::Arguments(argc, argv);
  velk::FlagResult parsed = velk::ParseFlags(specs, args);
  if (parsed.kind != velk::FlagResult::kOk) {
    if (parsed.kind == velk::FlagResult::kError) std::fprintf(stderr, "%s\n", parsed.error.c_str());
    std::fputs(velk::FlagUsage(argc > 0 ? argv[0] : "velksearch", specs).c_str(), stderr);
    return parsed.kind == velk::FlagResult::kHelp ? 0 : 2;
  }
  root = root.empty() ? velk::path::DefaultRoot() : velk::env::RootPath(root);

  const std::string rule(50, '=');
  std::printf(
      "%s\n\xE2\x9A\xA1 VelkSearch - High-Speed Filesystem & Content Search\n\nIndexing Root: %s\n%s\n",
      rule.c_str(), root.c_str(), rule.c_str());
  std::fflush(stdout);

  auto index = velk::NewIndex();
  auto scanner = velk::NewScanner(index);
  auto watcher = velk::NewWatcher(index);
  auto server = velk::NewServer(index, scanner, watcher, root);
  // Never destroyed: request threads may still call it while the process ends.
  static RuntimeFile* runtimeFile = new RuntimeFile();
  velk::Server* srv = server.get();
  server->SetRootListener(
      [srv](const std::string& r) { runtimeFile->Publish(srv->Port(), srv->Secret(), r); });

  velk::Result<std::string> started = server->Start(velk::GetAssetsFS());
  if (!started.ok()) {
    std::fprintf(stderr, "Error starting server: %s\n", started.status().Message().c_str());
    return 1;
  }
  runtimeFile->Publish(server->Port(), server->Secret(), server->CurrentRoot());
  // The printed address carries the one-time secret that lets the page in.
  std::string url = server->LaunchURL();
  std::printf("Web Engine URL: %s\n", url.c_str());
  std::fflush(stdout);
  if (!nogui) velk::RunApp(server->BrowserLaunchURL());

  velk::console::WaitForStopRequest();
  watcher->Stop();
  scanner->Stop();
  runtimeFile->Withdraw();
  std::printf("\nExiting VelkSearch.\n");
  std::fflush(stdout);
  // Background tasks end with the process; nothing is joined or saved here.
  std::_Exit(0);
}
