// A child process whose standard output and error come to us through pipes:
// the black-box tests start the real program with it. One implementation per
// platform (child_process_posix.cpp, child_process_win.cpp).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace velk::testing {

class ChildProcess {
 public:
  // Starts `program` with `args`; `env` entries ("NAME=value") are added to
  // or replace those of our environment; `cwd`, when not empty, is its
  // working folder. Throws std::runtime_error when the program cannot be
  // started.
  static std::unique_ptr<ChildProcess> Start(const std::string& program, const std::vector<std::string>& args,
                                             const std::vector<std::string>& env,
                                             const std::string& cwd = "");
  virtual ~ChildProcess() = default;  // kills the program if it still runs

  // Appends what the program wrote on standard output (or error), waiting up
  // to `ms` for something to arrive. False on time-out or at the end.
  virtual bool ReadSome(bool fromStderr, std::string& buf, int ms) = 0;
  // Asks the program to stop the way a user would: SIGTERM on POSIX,
  // Ctrl+C in its console on Windows.
  virtual void RequestStop() = 0;
  // Waits for the end; the exit code, or -1 when a signal ended it.
  virtual int Wait() = 0;
};

// The program under test: build/velksearch, or velksearch.exe beside the
// test program on Windows.
std::string ProgramUnderTest();
// The command-line client: build/velk, or velk.exe beside the test program.
std::string ClientUnderTest();

}  // namespace velk::testing
