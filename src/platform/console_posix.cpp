#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include "platform/console.h"

namespace velk::console {
namespace {

// Decided once, by Init, before any thread starts.
sigset_t stopSet;
rlimit startingFiles{};  // the open-file limits the process started with

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The terminal closing, as the console closing is on Windows; but not
  // under nohup, which ignores it: a blocked signal is kept even when
  // ignored, and sigwait would take it.
  struct sigaction hup {};
  if (sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler != SIG_IGN) sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void Init() {
  stopSet = stopSignals();
  sigset_t signals = stopSet;
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A client that hangs up while its reply is written must cost that reply
  // only (the write fails with EPIPE), never the process.
  signal(SIGPIPE, SIG_IGN);
  // A scan keeps a folder open while sub-folders are still to be opened from
  // it, one per level of a deep tree: the usual soft limit on open files
  // (1024) is far below what the system allows the user.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    startingFiles = files;
    files.rlim_cur = files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &files) != 0 && files.rlim_max > (rlim_t{1} << 20)) {
      files.rlim_cur = rlim_t{1} << 20;  // an unlimited hard limit is not a value the kernel takes
      setrlimit(RLIMIT_NOFILE, &files);
    }
  }
}

std::vector<std::string> Arguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

void WaitForStopRequest() {
  sigset_t signals = stopSet;
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
}

void InitTool() {}

void RestoreStartingLimits() {
  if (startingFiles.rlim_max != 0) setrlimit(RLIMIT_NOFILE, &startingFiles);
}

}  // namespace velk::console
