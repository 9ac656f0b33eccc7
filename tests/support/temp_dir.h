// A temporary folder for a test: a fresh, uniquely named folder under the
// system's temporary folder, removed with everything in it when the object
// goes. The folders and files it makes are readable by everyone (a test may
// scan them as another user); permissions a test took away are given back
// before the removal, so that locked folders go too.
#pragma once

#ifdef _WIN32
#include <random>
#else
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace velk::testing {

// A path from UTF-8 text (a std::string alone is read in the ANSI code page
// on Windows).
inline std::filesystem::path U8(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

class TempDir {
 public:
  // `leaf`, when not empty, is the last element of the folder's name (the
  // folder is then made inside a unique one), for tests where it matters.
  explicit TempDir(const std::string& leaf = "") {
    base_ = makeUnique();
    path_ = base_;
    if (!leaf.empty()) {
      path_ = base_ / U8(leaf);
      std::filesystem::create_directory(path_);
      setMode(path_, 0755);
    }
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(base_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_symlink(ec) && it->is_directory(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // Folders made unreadable are not iterated above: open them up by name.
    for (const std::filesystem::path& p : locked_)
      fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // `rel` (UTF-8, "/" between its parts) inside the folder, as a path and
  // as a string.
  std::filesystem::path At(const std::string& rel) const { return path_ / U8(rel); }
  std::string Path(const std::string& rel) const { return At(rel).string(); }

  // A file with `content`, its folders made as needed; an existing file is
  // replaced.
  void Write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = At(rel);
    mkdirs(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    setMode(p, 0644);
  }
  // The whole content of a file; "" when it cannot be read.
  std::string Read(const std::string& rel) const {
    std::ifstream in(At(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A sparse file of `size` bytes (zeros).
  void Sized(const std::string& rel, int64_t size) const {
    Write(rel, "");
    std::filesystem::resize_file(At(rel), static_cast<uintmax_t>(size));
  }
  void Mkdir(const std::string& rel) const { mkdirs(At(rel)); }
  void Symlink(const std::string& target, const std::string& rel) const {
    std::filesystem::create_symlink(target, At(rel));
  }
  void SetMtime(const std::string& rel, int64_t seconds) const {
#ifdef _WIN32
    using namespace std::chrono;
    std::filesystem::last_write_time(At(rel),
                                     file_clock::from_sys(sys_seconds(std::chrono::seconds(seconds))));
#else
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, At(rel).c_str(), times, AT_SYMLINK_NOFOLLOW);
#endif
  }
  // Takes every permission away from a folder (given back at the end).
  void Lock(const std::string& rel) {
    locked_.push_back(At(rel));
    setMode(locked_.back(), 0);
  }

 private:
  static std::filesystem::path makeUnique() {
    namespace fs = std::filesystem;
#ifdef _WIN32
    std::random_device rd;
    for (int attempt = 0; attempt < 100; attempt++) {
      fs::path p = fs::temp_directory_path() / ("velk-test-" + std::to_string(rd()) + std::to_string(rd()));
      if (fs::create_directory(p)) return p;
    }
    throw std::runtime_error("cannot make a temporary folder");
#else
    std::string pattern = (fs::temp_directory_path() / "velk-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    setMode(pattern, 0755);
    return pattern;
#endif
  }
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

  std::filesystem::path base_, path_;
  std::vector<std::filesystem::path> locked_;
};

}  // namespace velk::testing
