#include "server/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/paths.h"
#include "server/body.h"
#include "server/json_writer.h"

namespace velk {
namespace {

Status errnoStatus(const std::string& what) {
  int e = errno;
  return Status::Error(what + ": " + std::strerror(e));
}

// Writes `data` to `path` through a temporary file in the same folder, so
// the old file stays whole until the new one is complete on disk.
Status replaceFile(const std::string& path, const std::string& data, mode_t mode) {
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return errnoStatus("open " + path);
  auto fail = [&](const std::string& what) {
    Status st = errnoStatus(what + " " + path);
    ::close(fd);
    ::unlink(tmpl.c_str());
    return st;
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    Status st = errnoStatus("close " + path);
    ::unlink(tmpl.c_str());
    return st;
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    Status st = errnoStatus("rename " + path);
    ::unlink(tmpl.c_str());
    return st;
  }
  // Make the rename itself durable.
  int dir = ::open(path::Dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return Status();
}

// Creates `dir` and its missing parents, each rwxr-xr-x.
void makeFolders(const std::string& dir) {
  struct stat st;
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return;
  std::string parent = path::Dir(dir);
  if (parent != dir) makeFolders(parent);
  ::mkdir(dir.c_str(), 0755);
}

}  // namespace

std::string EncodeSettings(const std::vector<std::string>* folders, bool debugLogging) {
  std::string out = "{\n  \"content_folders\": ";
  if (!folders) {
    out += "null";
  } else if (folders->empty()) {
    out += "[]";
  } else {
    out += "[";
    for (size_t i = 0; i < folders->size(); i++) {
      out += i == 0 ? "\n    " : ",\n    ";
      AppendJsonString(out, (*folders)[i]);
    }
    out += "\n  ]";
  }
  out += ",\n  \"debug_logging\": ";
  out += debugLogging ? "true" : "false";
  out += "\n}";
  return out;
}

AppSettings LoadSettingsFile(const std::string& path) {
  AppSettings settings;
  std::ifstream in(path, std::ios::binary);
  if (!in) return settings;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string data = ss.str();
  // The whole file must be one JSON value; anything else gives the defaults.
  if (!nlohmann::json::accept(data)) return settings;
  BodyReader body(data);
  std::vector<std::string> folders;
  bool hasFolders = false;
  body.GetOptionalStringList("content_folders", folders, hasFolders);
  if (hasFolders) settings.ContentFolders = std::move(folders);
  body.GetBool("debug_logging", settings.DebugLogging);
  return settings;
}

Status SaveSettingsFile(const std::string& path, const std::vector<std::string>* folders, bool debugLogging) {
  // A failure here shows up as the write's failure.
  makeFolders(path::Dir(path));
  return replaceFile(path, EncodeSettings(folders, debugLogging), 0644);
}

}  // namespace velk
