// The service's own clipboard of paths, and pasting it into a folder.
//
// A paste never replaces, overwrites or truncates an existing entry. When the
// destination name is taken by another entry, the pasted entry gets the first
// free name of "name (2).ext", "name (3).ext", ... (folders: "name (2)"), as
// file managers do; a cut pasted into its own folder stays where it is.
#include "platform/fileops.h"
#include "platform/paths.h"
#include "server/body.h"
#include "server/server.h"

namespace velk {
namespace {

// Tries beyond this many taken names fail the entry.
constexpr int kMaxFreeNameTries = 10000;

// "report.pdf" -> "report (2).pdf"; ".bashrc" and folders keep the whole
// name before the number.
std::string numberedName(const std::string& name, int n, bool isDir) {
  size_t dot = isDir ? std::string::npos : name.rfind('.');
  if (dot == 0 || dot == std::string::npos || dot + 1 == name.size()) dot = name.size();
  return name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
}

// Runs `attempt` on the destination and, while it reports the name taken, on
// the numbered alternatives. Returns the destination used, or the error.
template <typename Attempt>
Result<std::string> toFreeName(const std::string& targetDir, const std::string& name, bool isDir,
                               Attempt attempt) {
  std::string dst = path::Join(targetDir, name);
  for (int n = 2;; n++) {
    Status st = attempt(dst);
    if (st.ok()) return dst;
    if (st.Code() != StatusCode::kExists || n > kMaxFreeNameTries) return st;
    dst = path::Join(targetDir, numberedName(name, n, isDir));
  }
}

}  // namespace

void Server::handleClipboardFile(const httplib::Request& req, httplib::Response& res) {
  BodyReader body(req.body);
  std::vector<std::string> paths;
  bool isCut = false;
  body.GetStringList("paths", paths);
  body.GetBool("is_cut", isCut);
  const int64_t count = static_cast<int64_t>(paths.size());
  {
    MutexLock lock(clipMu_);
    clipboardPaths_ = std::move(paths);
    clipboardIsCut_ = isCut;
  }
  ReplyJSON(res, nlohmann::json{{"count", count}, {"is_cut", isCut}, {"success", true}});
}

void Server::handleClipboardPaste(const httplib::Request& req, httplib::Response& res) {
  BodyReader body(req.body);
  std::string targetDir;
  body.GetString("target_dir", targetDir);
  if (targetDir.empty()) targetDir = path::DefaultRoot();
  std::vector<std::string> paths;
  bool isCut = false;
  {
    MutexLock lock(clipMu_);
    paths = clipboardPaths_;
    isCut = clipboardIsCut_;
  }
  std::vector<std::string> pasted, failed;
  // Shown in the index at once: a move as a rename (cached texts follow
  // their files); copies, and the sources of failed moves, as found on disk.
  std::vector<std::string> changed;
  // Relative sources and targets would be taken against the service's
  // working folder: they name nothing the user sees and always fail.
  const bool targetOk = path::IsAbs(targetDir);
  for (const std::string& src : paths) {
    const std::string name = path::Base(src);
    Result<std::string> dst = Status::Error("");
    if (!targetOk || !path::IsAbs(src)) {
      // refused: nothing is touched
    } else if (isCut) {
      Result<fileops::EntryInfo> info = fileops::Lstat(src);
      if (info.ok()) {
        // A move within one file system only; no copy fallback.
        dst = toFreeName(targetDir, name, info->isDir,
                         [&](const std::string& to) { return fileops::RenameNoReplace(src, to); });
      }
      // A cut pasted into its own folder did not move.
      if (dst.ok() && path::Clean(src) != path::Clean(*dst)) {
        indexer->Renamed(src, *dst, info->isDir);
      } else {
        changed.push_back(src);
        if (dst.ok()) changed.push_back(*dst);
      }
    } else {
      dst = toFreeName(targetDir, name, false,
                       [&](const std::string& to) { return fileops::CopyNewFile(src, to); });
      if (dst.ok()) changed.push_back(*dst);
    }
    if (dst.ok()) {
      pasted.push_back(*dst);
    } else {
      failed.push_back(src);
    }
  }
  indexer->Refresh(changed);
  if (isCut && failed.empty()) {
    MutexLock lock(clipMu_);
    clipboardPaths_.clear();
    clipboardIsCut_ = false;
  }
  const bool ok = failed.empty();
  ReplyJSON(res,
            nlohmann::json{{"failed", ListOrNull(failed)}, {"pasted", ListOrNull(pasted)}, {"success", ok}});
}

}  // namespace velk
