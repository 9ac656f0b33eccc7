// Starts the real velksearch binary with -nogui on a temporary root, with a
// temporary HOME and APPDATA, reads its URL from stdout, and gives a client
// that carries the page's session header. Everything is removed at the end.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "support/temp_dir.h"

namespace velk::testing {

// The whole content of a file; "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& p);

// `p` with each "/" turned into the native separator ("\\" on Windows), as
// the service writes the paths it cleans.
std::string Native(std::string p);

// The header every API request carries the service's secret in.
inline constexpr const char* kSessionHeader = "X-Velk-Session";

// The environment entries that give a program `home` as its home folder,
// `appData` as APPDATA, and a runtime folder inside `home`.
std::vector<std::string> homeEnv(const std::string& home, const std::string& appData);

struct RunResult {
  int exitCode;
  std::string out, err;
};
// Runs the binary with args to completion (for option errors and help).
RunResult RunToExit(const std::vector<std::string>& args);

// Further settings of a started instance.
struct InstanceOptions {
  // "NAME=value" entries set after HOME and APPDATA (so they may replace
  // them), e.g. a PATH that holds only fake desktop programs.
  std::vector<std::string> env;
  // The working folder of the process; empty: the test's own.
  std::string cwd;
  // A home folder shared with other instances; null: a fresh one.
  const TempDir* home = nullptr;
};

// Fake desktop programs: scripts that record their arguments, one per line,
// into a file of their own in a log folder, and exit with a given status.
// Put dir() alone on PATH so that no real desktop program can start.
class FakePrograms {
 public:
  FakePrograms();
  // Adds a program named `name` that prints `output` and exits with `exitCode`.
  void Add(const std::string& name, int exitCode = 0, const std::string& output = "");
  std::string dir() const { return (bin_.path() / "bin").string(); }
  std::string pathEnv() const { return "PATH=" + dir(); }
  // The argument lists of every finished run of `name`, in no fixed order.
  std::vector<std::vector<std::string>> Runs(const std::string& name) const;
  // Waits (up to `seconds`) until `name` has finished `count` runs.
  std::vector<std::vector<std::string>> WaitRuns(const std::string& name, size_t count,
                                                 double seconds = 10) const;
  // Waits until no fake runs any more, so that Runs() holds every run
  // started so far. The service starts a program before it answers the
  // request that asked for it: after the answer, a launch that should not
  // have happened shows here.
  ::testing::AssertionResult WaitIdle() const;

 private:
  TempDir bin_;
};

// A tmpfs mounted on a fresh folder inside a temporary folder, for tests
// that need a second file system. Needs the right to mount (root); ok()
// tells whether it worked, reason() why not.
class ScopedTmpfs {
 public:
  ScopedTmpfs();
  ~ScopedTmpfs();
  bool ok() const { return ok_; }
  const std::string& reason() const { return reason_; }
  std::string str() const { return (dir_.path() / "mnt").string(); }

 private:
  TempDir dir_;
  bool ok_ = false;
  std::string reason_;
};

class Instance {
 public:
  // Starts the binary; extraArgs follow "-nogui". root empty: an empty temp folder.
  explicit Instance(std::vector<std::string> extraArgs = {}, std::string root = "");
  // The same, with HOME and APPDATA in `home` (which outlives the instance),
  // so that a later instance finds what this one saved.
  Instance(std::vector<std::string> extraArgs, std::string root, const TempDir& home);
  Instance(std::vector<std::string> extraArgs, std::string root, InstanceOptions options);
  ~Instance();

  int port() const { return port_; }
  const std::string& url() const { return url_; }        // as printed
  const std::string& secret() const { return secret_; }  // the printed address's token
  const TempDir& home() const { return sharedHome_ ? *sharedHome_ : *home_; }
  // The APPDATA folder; the data files live in its "VelkSearch" folder.
  std::string appData() const { return (home().path() / "appdata").string(); }
  const std::string& root() const { return root_; }
  // A client that sends the session header and the right Host.
  httplib::Client& client() { return *client_; }
  // A client with no session header.
  std::unique_ptr<httplib::Client> bareClient() const;
  // Sends a stop request (SIGTERM; Ctrl+C on Windows) and returns the
  // exit code and everything printed.
  RunResult Stop();
  // Waits until `pred` holds on a GET of `path` (JSON), up to `seconds`.
  std::string WaitForJSON(const std::string& path, const std::string& needle, double seconds = 20);

 private:
  void start(std::vector<std::string> extraArgs, std::string root, const InstanceOptions& options);
  std::unique_ptr<TempDir> home_;
  const TempDir* sharedHome_ = nullptr;
  std::unique_ptr<TempDir> ownRoot_;
  std::string root_;
  std::unique_ptr<ChildProcess> child_;
  std::string out_, err_;  // err_ guarded by errMu_ while errReader_ runs
  // Reads the program's standard error as it comes: a program that logs more
  // than a pipe holds would otherwise stall on its next write.
  std::thread errReader_;
  std::mutex errMu_;
  std::atomic<bool> stopping_{false}, quit_{false};
  int port_ = 0;
  std::string url_, secret_;
  std::unique_ptr<httplib::Client> client_;
  bool stopped_ = false;
};

}  // namespace velk::testing
