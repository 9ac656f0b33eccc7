// A temporary folder tree for tests that walk a real file system. Created
// world-readable (so a test may scan it as another user) and removed, with
// any permissions a test took away restored, at the end.
#pragma once

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace velk::testing {

class TempTree {
 public:
  // `name`: the last element of the root folder's name.
  explicit TempTree(const std::string& name = "root") {
    std::random_device rd;
    base_ =
        std::filesystem::temp_directory_path() / ("velk-scan-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(base_ / name);
    setMode(base_, 0755);
    setMode(base_ / name, 0755);
    root_ = base_ / name;
  }
  ~TempTree() {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             base_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_symlink(ec) && it->is_directory(ec)) setMode(it->path(), 0755);
    }
    // Folders made unreadable are not iterated above: open them up by name.
    for (const std::string& p : locked_) setMode(p, 0755);
    std::filesystem::remove_all(base_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& path() const { return root_; }
  std::string str() const { return root_.string(); }

  // A file with `content`, its folders created as needed.
  void Write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = root_ / rel;
    mkdirs(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    setMode(p, 0644);
  }
  // A sparse file of `size` bytes (zeros).
  void Sized(const std::string& rel, int64_t size) const {
    Write(rel, "");
    std::filesystem::resize_file(root_ / rel, static_cast<uintmax_t>(size));
  }
  void Mkdir(const std::string& rel) const { mkdirs(root_ / rel); }
  void Symlink(const std::string& target, const std::string& rel) const {
    std::filesystem::create_symlink(target, root_ / rel);
  }
  void SetMtime(const std::string& rel, int64_t seconds) const {
#ifdef _WIN32
    using namespace std::chrono;
    std::filesystem::last_write_time(root_ / rel,
                                     file_clock::from_sys(sys_seconds(std::chrono::seconds(seconds))));
#else
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, (root_ / rel).c_str(), times, AT_SYMLINK_NOFOLLOW);
#endif
  }
  // Takes every permission away from a folder.
  void Lock(const std::string& rel) {
    locked_.push_back((root_ / rel).string());
    setMode(locked_.back(), 0);
  }

 private:
  void mkdirs(const std::filesystem::path& p) const {
    if (p.empty() || std::filesystem::exists(p)) return;
    mkdirs(p.parent_path());
    std::filesystem::create_directory(p);
    setMode(p, 0755);
  }
  // POSIX permission bits; Windows keeps only the read-only flag.
  static void setMode(const std::filesystem::path& p, int mode) {
#ifdef _WIN32
    std::error_code ec;
    std::filesystem::permissions(p, static_cast<std::filesystem::perms>(mode), ec);
#else
    ::chmod(p.c_str(), static_cast<mode_t>(mode));
#endif
  }
  std::filesystem::path base_, root_;
  std::vector<std::string> locked_;
};

}  // namespace velk::testing
