/*
 * Prints the page's address and flushes it, pauses 200 ms, then hands the address to the desktop's
 * opener.
 */
#include "gui/run_app.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/desktop.h"

namespace velk {

void RunApp(const std::string& url) {
  std::printf("\n\xF0\x9F\x9A\x80 Launching VelkSearch interface: %s\n", url.c_str());
  // Flushed before the pause, so the printed address is already visible if the browser never
  // opens.
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  desktop::Open(url);
}

}  // namespace velk
