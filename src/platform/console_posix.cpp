#include <pthread.h>
#include <signal.h>

#include "platform/console.h"

namespace velk::console {
namespace {

// Decided once, by Init, before any thread starts.
sigset_t stopSet;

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

}  // namespace velk::console
