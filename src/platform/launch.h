// Starting desktop programs. Arguments go straight to the program (no shell
// reads them, so no character of a path or address is interpreted). An
// argument holding a zero byte could only reach the program cut short, so
// nothing is started for it. A started program inherits no descriptor of the
// service beyond its standard streams.
#pragma once

#include <string>
#include <vector>

#include "platform/status.h"

namespace velk::launch {

// Starts argv[0] (searched in PATH) with the arguments, detached: not waited
// for, leaving no zombie, standard streams on the null device. Fails only
// when the program could not be started.
Status SpawnDetached(const std::vector<std::string>& argv);

// The full path of the running program's own executable, "" when unknown.
std::string OwnProgramPath();

// True when `program` is found in PATH.
bool ProgramExists(const std::string& program);

// What a program run to completion printed on standard output.
struct Captured {
  std::string out;
  int exitCode = -1;  // -1 when it ended by a signal
};

// Runs argv[0] (searched in PATH) with the arguments and waits for it to end,
// collecting its standard output; standard input and error are the null
// device. Fails only when the program could not be started.
Result<Captured> RunCapture(const std::vector<std::string>& argv);

}  // namespace velk::launch
