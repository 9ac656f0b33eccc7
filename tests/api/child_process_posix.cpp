/*
 * Starts a program with fork and execv, its standard output and error sent into two pipes whose
 * read ends a PosixChild keeps. ReadSome polls one pipe and appends a single read; RequestStop
 * sends SIGTERM; Wait reaps the child within 60 s and then sets pid_ to -1, so later Wait calls
 * return the stored code and the destructor kills nothing. The destructor kills and reaps a child
 * not yet waited for, then closes both read ends.
 */
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "child_process.h"

namespace velk::testing {
namespace {

class PosixChild : public ChildProcess {
 public:
  PosixChild(int pid, int outFd, int errFd) : pid_(pid), outFd_(outFd), errFd_(errFd) {}
  ~PosixChild() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(outFd_);
    close(errFd_);
  }

  bool ReadSome(bool fromStderr, std::string& buf, int ms) override {
    pollfd p{fromStderr ? errFd_ : outFd_, POLLIN, 0};
    // poll gives 0 on time-out and -1 on error; at the end it reports the hang-up and read returns
    // 0, so each case yields false.
    if (poll(&p, 1, ms) <= 0) return false;
    char tmp[4096];
    ssize_t n = read(p.fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  void RequestStop() override {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }

  // Bounded, so that a program that ignores the stop request fails the test
  // (killed, -1) instead of hanging the suite.
  int Wait() override {
    if (pid_ <= 0) return exitCode_;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // WNOHANG returns 0 while the child runs, so the loop checks every 5 ms against the deadline.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        std::fprintf(stderr, "the program did not end within 60 s; killed\n");
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return exitCode_ = -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    // A child ended by a signal is not WIFEXITED and reports -1.
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exitCode_;
  }

 private:
  int pid_;
  int outFd_, errFd_;
  int exitCode_ = -1;
};

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const std::vector<std::string>& env,
                                                  const std::string& cwd) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv[0] is the program path itself, since execv does not search PATH.
  for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    // putenv keeps the pointer, not a copy; the strings stay valid in the child's memory until
    // execv.
    for (const std::string& kv : env) putenv(const_cast<char*>(kv.c_str()));
    // Exit codes 126 for a failed chdir and 127 for a failed execv reach the parent through Wait.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent closes the write ends so that reads see the end once the child exits.
  close(out[1]);
  close(err[1]);
  return std::make_unique<PosixChild>(pid, out[0], err[0]);
}

// The service built beside the tests, unless a copy is named (the
// unprivileged run copies it where any user may run it).
std::string ProgramUnderTest() {
  // A non-empty VELK_TEST_PROGRAM replaces the build-time path.
  const char* copy = std::getenv("VELK_TEST_PROGRAM");
  return copy && *copy ? copy : VELK_BINARY;
}
std::string ClientUnderTest() { return VELK_CLIENT_BINARY; }

}  // namespace velk::testing
