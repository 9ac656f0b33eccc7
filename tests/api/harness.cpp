/*
 * Runs the binary under test as a child process with its own temporary home, reads the address it
 * prints to learn the port and token, and hands tests an HTTP client for it. An Instance is built
 * by start(), which blocks until the address line appears; a background thread then keeps reading
 * standard error into err_. Stop() asks the child to end, drains both streams and collects the
 * exit code, and the destructor only ends the reader thread. The file also builds fake shell
 * programs that log their arguments, and mounts a scratch tmpfs.
 */
#include "harness.h"

#ifndef _WIN32
#include <sys/mount.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/wait.h"

namespace velk::testing {

// A file that cannot be opened gives the stream no characters, so the result is empty.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
namespace fs = std::filesystem;

// Outside Windows the path is returned unchanged.
std::string Native(std::string p) {
#ifdef _WIN32
  for (char& c : p)
    if (c == '/') c = '\\';
#endif
  return p;
}

namespace {

// Reads everything the stream still brings, until it ends or stays silent
// for two seconds.
void drain(ChildProcess& c, bool fromStderr, std::string& buf) {
  // ReadSome appends to buf itself and returns false once the stream ends or nothing comes within
  // the timeout, so the loop needs no body.
  while (c.ReadSome(fromStderr, buf, 2000)) {
  }
}

}  // namespace

// HOME for POSIX, USERPROFILE for Windows: the program's home folder. The
// runtime folder lies in it too, so no test meets a real running service.
std::vector<std::string> homeEnv(const std::string& home, const std::string& appData) {
  // Both home variables are set so the same list serves POSIX and Windows builds.
  return {"HOME=" + home, "USERPROFILE=" + home, "APPDATA=" + appData, "XDG_RUNTIME_DIR=" + home + "/run",
          "LOCALAPPDATA=" + home + "/localappdata"};
}

namespace {}  // namespace

RunResult RunToExit(const std::vector<std::string>& args) {
  TempDir home;
  // Each run gets a fresh home that is removed on return; stdout is drained fully before stderr.
  auto c = ChildProcess::Start(ProgramUnderTest(), args, homeEnv(home.str(), home.str()));
  RunResult r{};
  drain(*c, false, r.out);
  drain(*c, true, r.err);
  r.exitCode = c->Wait();
  return r;
}

Instance::Instance(std::vector<std::string> extraArgs, std::string root)
    : home_(std::make_unique<TempDir>()) {
  start(std::move(extraArgs), std::move(root), InstanceOptions{});
}

Instance::Instance(std::vector<std::string> extraArgs, std::string root, const TempDir& home)
    : sharedHome_(&home) {
  start(std::move(extraArgs), std::move(root), InstanceOptions{});
}

Instance::Instance(std::vector<std::string> extraArgs, std::string root, InstanceOptions options)
    : home_(options.home ? nullptr : std::make_unique<TempDir>()), sharedHome_(options.home) {
  start(std::move(extraArgs), std::move(root), options);
}

void Instance::start(std::vector<std::string> extraArgs, std::string root, const InstanceOptions& options) {
  if (root.empty()) {
    // The owned root lives in ownRoot_, so it stays on disk for as long as the instance does.
    ownRoot_ = std::make_unique<TempDir>();
    root = ownRoot_->str();
  }
  root_ = root;
  std::vector<std::string> args = {"-nogui", "-path", root_};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<std::string> env = homeEnv(home().str(), appData());
  env.insert(env.end(), options.env.begin(), options.env.end());
  child_ = ChildProcess::Start(ProgramUnderTest(), args, env, options.cwd);
  const std::string marker = "Web Engine URL: ";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // While the marker is absent, find('\n', npos) also gives npos, so the loop reads until a full
  // line after the marker has arrived or 20 seconds pass.
  while (out_.find('\n', out_.find(marker)) == std::string::npos || out_.find(marker) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no URL printed: " + out_);
    child_->ReadSome(false, out_, 100);
  }
  size_t at = out_.find(marker) + marker.size();
  url_ = out_.substr(at, out_.find('\n', at) - at);
  // http://127.0.0.1:PORT/?token=SECRET
  size_t portAt = url_.find(':', 7) + 1;
  port_ = std::stoi(url_.substr(portAt));
  secret_ = url_.substr(url_.find("token=") + 6);
  // Short 100 ms reads keep the thread responsive to quit_ and stopping_; it naps 10 ms when
  // nothing came.
  errReader_ = std::thread([this] {
    std::string chunk;
    while (!quit_.load()) {
      // Once a stop is requested, read until the stream ends or stays
      // silent for two seconds, as for standard output.
      bool stopping = stopping_.load();
      bool got = child_->ReadSome(true, chunk, stopping ? 2000 : 100);
      if (!chunk.empty()) {
        std::lock_guard<std::mutex> lock(errMu_);
        err_ += chunk;
        chunk.clear();
      }
      // After a stop request, the first read that brings nothing ends the thread; otherwise only
      // quit_ does.
      if (!got && stopping) break;
      if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  client_->set_default_headers({{kSessionHeader, secret_}});
  client_->set_read_timeout(30, 0);
}

std::unique_ptr<httplib::Client> Instance::bareClient() const {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
  c->set_read_timeout(30, 0);
  return c;
}

RunResult Instance::Stop() {
  RunResult r{};
  if (!stopped_) {
    // A second Stop() skips all of this and returns the output already gathered.
    stopped_ = true;
    // stopping_ is set before the request so the reader switches to its two-second waits and
    // leaves only at the stream's end.
    stopping_.store(true);
    child_->RequestStop();
    drain(*child_, false, out_);
    // Joining before err_ is copied below means the reader no longer writes it.
    if (errReader_.joinable()) errReader_.join();
    r.exitCode = child_->Wait();
  }
  r.out = out_;
  r.err = err_;
  return r;
}

Instance::~Instance() {
  // The child is not stopped here; the reader leaves after its current read of at most 100 ms.
  quit_.store(true);
  if (errReader_.joinable()) errReader_.join();
}

// On timeout the last body is returned anyway, or "" if no request got a reply, so callers must
// check it for the needle themselves.
std::string Instance::WaitForJSON(const std::string& path, const std::string& needle, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto res = client_->Get(path)) {
      last = res->body;
      if (last.find(needle) != std::string::npos) return last;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return last;
}

FakePrograms::FakePrograms() {
  fs::create_directories(bin_.path() / "bin");
  fs::create_directories(bin_.path() / "log");
}

void FakePrograms::Add(const std::string& name, int exitCode, const std::string& output) {
  // Shell built-ins only: PATH holds nothing but the fakes. A record's last
  // line marks it complete, so a reader never takes a half-written one.
  // `output` must not hold a single quote.
  std::string log = (bin_.path() / "log" / name).string();
  // Each run writes its own log file, suffixed with the shell's PID, so runs at the same time
  // never share a file; the output is printed without a trailing newline.
  std::string script =
      "#!/bin/sh\n"
      "out='" +
      log +
      ".'$$\n"
      "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; printf '%s\\n' '--end--'; } > \"$out\"\n"
      "printf '%s' '" +
      output +
      "'\n"
      "exit " +
      std::to_string(exitCode) + "\n";
  fs::path p = bin_.path() / "bin" / name;
  std::ofstream(p, std::ios::binary) << script;
  // owner_all includes the execute bit the shell needs.
  fs::permissions(p, fs::perms::owner_all);
}

std::vector<std::vector<std::string>> FakePrograms::Runs(const std::string& name) const {
  std::vector<std::vector<std::string>> runs;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(bin_.path() / "log", ec)) {
    std::string file = e.path().filename().string();
    // The dot keeps logs of "xdg-open" out of the runs of "xdg".
    if (file.rfind(name + ".", 0) != 0) continue;
    std::ifstream in(e.path());
    std::vector<std::string> args;
    std::string line;
    bool complete = false;
    while (std::getline(in, line)) {
      if (line == "--end--") {
        complete = true;
        break;
      }
      args.push_back(line);
    }
    // A record with no end marker is still being written and is left for a later call.
    if (complete) runs.push_back(std::move(args));
  }
  return runs;
}

std::vector<std::vector<std::string>> FakePrograms::WaitRuns(const std::string& name, size_t count,
                                                             double seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::vector<std::string>> runs = Runs(name);
  // Polls every 20 ms; on timeout it returns what it has, which may be fewer than count.
  while (runs.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    runs = Runs(name);
  }
  return runs;
}

::testing::AssertionResult FakePrograms::WaitIdle() const {
#ifdef _WIN32
  return ::testing::AssertionSuccess();  // the fakes are shell scripts: POSIX only
#else
  // A running fake is a shell whose command line names the script.
  const std::string script = dir() + "/";
  auto anyRunning = [&] {
    std::error_code ec;
    // Only numeric entries are processes; cmdline holds the arguments, so a shell running a fake
    // names a path inside dir().
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string pid = it->path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (ReadFile(it->path() / "cmdline").find(script) != std::string::npos) return true;
    }
    return false;
  };
  return WaitFor([&] { return !anyRunning(); }, "the fake programs to end");
#endif
}

ScopedTmpfs::ScopedTmpfs() {
  fs::create_directories(dir_.path() / "mnt");
#ifdef _WIN32
  reason_ = "no tmpfs on Windows";
#else
  // An 8 MiB tmpfs on dir_/mnt; a failure keeps ok_ false and records errno's text.
  if (::mount("tmpfs", str().c_str(), "tmpfs", 0, "size=8m,mode=0755") == 0) {
    ok_ = true;
  } else {
    reason_ = std::string("cannot mount a tmpfs (needs root): ") + std::strerror(errno);
  }
#endif
}

ScopedTmpfs::~ScopedTmpfs() {
#ifndef _WIN32
  // A detached unmount succeeds even while the mount is busy, before dir_ is removed after this
  // body.
  if (ok_) ::umount2(str().c_str(), MNT_DETACH);
#endif
}

}  // namespace velk::testing
