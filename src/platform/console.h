// The console program's link with its surroundings: its arguments as UTF-8
// and the user's request to stop.
//
// Stop requests: SIGINT, SIGTERM and SIGHUP (unless ignored, as under
// nohup) on POSIX; on Windows Ctrl+C, Ctrl+Break
// and the console being closed (or the user logging off or shutting down).
#pragma once

#include <string>
#include <vector>

namespace velk::console {

// Call first in main, before any thread starts. POSIX: blocks the stop
// signals in every thread (threads inherit the mask) so that only
// WaitForStopRequest receives them, and ignores SIGPIPE (a write to a
// closed connection fails instead of ending the process), and raises the
// soft limit on open files to the hard one. Windows: console output in UTF-8
// and the console control handler installed.
void Init();

// For a short-lived command-line tool instead of Init: output as UTF-8 with
// "\n" line ends on Windows; nothing to do on POSIX (the stop signals keep
// their default action and end the program).
void InitTool();

// The arguments after the program name, in UTF-8 (on Windows read from the
// wide command line, so names outside the ANSI code page survive).
std::vector<std::string> Arguments(int argc, char** argv);

// In a child about to run another program (after fork: async-signal-safe):
// the limits Init raised go back to what the process started with, which
// programs written for them expect. Nothing on Windows.
void RestoreStartingLimits();

// Blocks until the first stop request has arrived.
void WaitForStopRequest();

}  // namespace velk::console
