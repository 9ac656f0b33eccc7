#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/console.h"
#include "platform/env.h"
#include "platform/launch.h"

namespace velk::launch {
namespace {

// An argument holding a zero byte would reach the program cut short at it:
// a different path or address than the one asked for.
bool anyZeroByte(const std::vector<std::string>& argv) {
  for (const std::string& a : argv)
    if (a.find('\0') != std::string::npos) return true;
  return false;
}

// Marks every descriptor above the standard streams close-on-exec, in a
// child between fork and exec (async-signal-safe calls only).
void keepOnlyStandardStreams() {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < 65536; fd++) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

std::string OwnProgramPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool ProgramExists(const std::string& program) {
  if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
  std::string pathVar = env::Get("PATH");
  size_t pos = 0;
  while (pos <= pathVar.size()) {
    size_t end = pathVar.find(':', pos);
    if (end == std::string::npos) end = pathVar.size();
    // An empty PATH element means the working directory.
    std::string dir = end > pos ? pathVar.substr(pos, end - pos) : std::string(".");
    std::string full = dir + "/" + program;
    struct stat st {};
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0) return true;
    pos = end + 1;
  }
  return false;
}

Status SpawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Status::Error("no program given");
  if (anyZeroByte(argv)) return Status::Error("an argument holds a zero byte");
  if (!ProgramExists(argv[0])) return Status::Error("executable file not found: " + argv[0]);
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are allowed in a threaded process.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) return Status::Error(std::strerror(errno));
  pid_t child = fork();
  if (child < 0) {
    int e = errno;
    close(errPipe[0]);
    close(errPipe[1]);
    return Status::Error(std::strerror(e));
  }
  if (child == 0) {
    // The intermediate child forks the real one and exits at once, so the
    // program is adopted by init and never becomes our zombie.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);  // ignored by the service, not by its programs
    setsid();
    pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      if (devnull > 2) close(devnull);
    }
    // The service's sockets are not the program's: none may outlive the
    // exec (the library opens them without close-on-exec).
    keepOnlyStandardStreams();
    console::RestoreStartingLimits();
    execvp(args[0], args.data());
    int e = errno;
    ssize_t ignored = write(errPipe[1], &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  close(errPipe[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int execErr = 0;
  ssize_t n;
  while ((n = read(errPipe[0], &execErr, sizeof execErr)) < 0 && errno == EINTR) {
  }
  close(errPipe[0]);
  if (n == static_cast<ssize_t>(sizeof execErr)) return Status::Error(std::strerror(execErr));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Status::Error("fork failed");
  return Status();
}

Result<Captured> RunCapture(const std::vector<std::string>& argv) {
  if (argv.empty()) return Status::Error("no program given");
  if (anyZeroByte(argv)) return Status::Error("an argument holds a zero byte");
  if (!ProgramExists(argv[0])) return Status::Error("executable file not found: " + argv[0]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int outPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return Status::Error(std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The service's sockets are not the program's.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The service ignores SIGPIPE; the program gets the default back.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  int err = posix_spawnp(&child, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(outPipe[1]);
  if (err != 0) {
    close(outPipe[0]);
    return Status::Error(std::strerror(err));
  }
  Captured result;
  char buf[4096];
  for (;;) {
    ssize_t n = read(outPipe[0], buf, sizeof buf);
    if (n > 0) {
      result.out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(outPipe[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace velk::launch
#endif
