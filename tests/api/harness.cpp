#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace velk::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  path_ = fs::temp_directory_path() / ("velk-test-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(path_);
}
TempDir::~TempDir() {
  std::error_code ec;
  // Make anything a test made unreadable removable again.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}
void TempDir::Write(const std::string& rel, const std::string& content) const {
  fs::path p = path_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}
void TempDir::Mkdir(const std::string& rel) const { fs::create_directories(path_ / rel); }

namespace {

struct Child {
  int pid, outFd, errFd;
};

Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& envOverrides,
            const std::string& cwd = "") {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> all = {VELK_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    for (const std::string& kv : envOverrides) putenv(const_cast<char*>(kv.c_str()));
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  return {pid, out[0], err[0]};
}

// Reads whatever is available from fd into buf, waiting up to `ms`.
bool readSome(int fd, std::string& buf, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char tmp[4096];
  ssize_t n = read(fd, tmp, sizeof tmp);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}

void drain(int fd, std::string& buf) {
  while (readSome(fd, buf, 2000)) {
  }
}

}  // namespace

RunResult RunToExit(const std::vector<std::string>& args) {
  TempDir home;
  Child c = spawn(args, {"HOME=" + home.str(), "APPDATA=" + home.str()});
  RunResult r{};
  drain(c.outFd, r.out);
  drain(c.errFd, r.err);
  int status = 0;
  waitpid(c.pid, &status, 0);
  close(c.outFd);
  close(c.errFd);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

Instance::Instance(std::vector<std::string> extraArgs, std::string root) : home_(std::make_unique<TempDir>()) {
  start(std::move(extraArgs), std::move(root), InstanceOptions{});
}

Instance::Instance(std::vector<std::string> extraArgs, std::string root, const TempDir& home) : sharedHome_(&home) {
  start(std::move(extraArgs), std::move(root), InstanceOptions{});
}

Instance::Instance(std::vector<std::string> extraArgs, std::string root, InstanceOptions options)
    : home_(std::make_unique<TempDir>()) {
  start(std::move(extraArgs), std::move(root), options);
}

void Instance::start(std::vector<std::string> extraArgs, std::string root, const InstanceOptions& options) {
  if (root.empty()) {
    ownRoot_ = std::make_unique<TempDir>();
    root = ownRoot_->str();
  }
  root_ = root;
  std::vector<std::string> args = {"-nogui", "-path", root_};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<std::string> env = {"HOME=" + home().str(), "APPDATA=" + appData()};
  env.insert(env.end(), options.env.begin(), options.env.end());
  Child c = spawn(args, env, options.cwd);
  pid_ = c.pid;
  outFd_ = c.outFd;
  errFd_ = c.errFd;
  const std::string marker = "Web Engine URL: ";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (out_.find('\n', out_.find(marker)) == std::string::npos || out_.find(marker) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no URL printed: " + out_);
    readSome(outFd_, out_, 100);
  }
  size_t at = out_.find(marker) + marker.size();
  url_ = out_.substr(at, out_.find('\n', at) - at);
  // http://127.0.0.1:PORT/?token=SECRET
  size_t portAt = url_.find(':', 7) + 1;
  port_ = std::stoi(url_.substr(portAt));
  std::string token = url_.substr(url_.find("token=") + 6);
  cookie_ = "velk_session_" + std::to_string(port_) + "=" + token;
  client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  client_->set_default_headers({{"Cookie", cookie_}});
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
    stopped_ = true;
    kill(pid_, SIGTERM);
    int status = 0;
    drain(outFd_, out_);
    drain(errFd_, err_);
    waitpid(pid_, &status, 0);
    close(outFd_);
    close(errFd_);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  r.out = out_;
  r.err = err_;
  return r;
}

Instance::~Instance() {
  if (!stopped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(outFd_);
    close(errFd_);
  }
}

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
  std::string script = "#!/bin/sh\n"
                       "out='" + log + ".'$$\n"
                       "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; printf '%s\\n' '--end--'; } > \"$out\"\n"
                       "printf '%s' '" + output + "'\n"
                       "exit " + std::to_string(exitCode) + "\n";
  fs::path p = bin_.path() / "bin" / name;
  std::ofstream(p, std::ios::binary) << script;
  fs::permissions(p, fs::perms::owner_all);
}

std::vector<std::vector<std::string>> FakePrograms::Runs(const std::string& name) const {
  std::vector<std::vector<std::string>> runs;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(bin_.path() / "log", ec)) {
    std::string file = e.path().filename().string();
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
    if (complete) runs.push_back(std::move(args));
  }
  return runs;
}

std::vector<std::vector<std::string>> FakePrograms::WaitRuns(const std::string& name, size_t count,
                                                            double seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::vector<std::string>> runs = Runs(name);
  while (runs.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    runs = Runs(name);
  }
  return runs;
}

ScopedTmpfs::ScopedTmpfs() {
  fs::create_directories(dir_.path() / "mnt");
  if (::mount("tmpfs", str().c_str(), "tmpfs", 0, "size=8m,mode=0755") == 0) {
    ok_ = true;
  } else {
    reason_ = std::string("cannot mount a tmpfs (needs root): ") + std::strerror(errno);
  }
}

ScopedTmpfs::~ScopedTmpfs() {
  if (ok_) ::umount2(str().c_str(), MNT_DETACH);
}

}  // namespace velk::testing
