// File operations: open, reveal, open-url, delete, rename, mkdir.
#include "platform/desktop.h"
#include "platform/fileops.h"
#include "platform/paths.h"
#include "platform/unicode.h"
#include "platform/volume_roots.h"
#include "server/body.h"
#include "server/server.h"

namespace velk {
namespace {

// Characters a new name may not contain.
constexpr std::string_view kBadNameChars = "/\\:*?\"<>|";

std::string bodyString(const httplib::Request& req, std::string_view key) {
  BodyReader body(req.body);
  std::string value;
  body.GetString(key, value);
  return value;
}

}  // namespace

void Server::handleOpen(const httplib::Request& req, httplib::Response& res) {
  std::string p = bodyString(req, "path");
  if (!p.empty()) desktop::Open(p);
  ReplyJSON(res, nlohmann::json{{"success", true}});
}

void Server::handleReveal(const httplib::Request& req, httplib::Response& res) {
  std::string p = bodyString(req, "path");
  if (!p.empty()) desktop::Reveal(p);
  ReplyJSON(res, nlohmann::json{{"success", true}});
}

void Server::handleOpenURL(const httplib::Request& req, httplib::Response& res) {
  std::string url = bodyString(req, "url");
  if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) desktop::Open(url);
  ReplyJSON(res, nlohmann::json{{"success", true}});
}

void Server::handleDelete(const httplib::Request& req, httplib::Response& res) {
  BodyReader body(req.body);
  std::vector<std::string> paths;
  body.GetStringList("paths", paths);
  if (!body.status().ok()) {
    ReplyTextError(res, 400, body.status().Message());
    return;
  }
  std::vector<std::string> deleted, failed;
  for (const std::string& p : paths) {
    // Every spelling of a volume or file-system root is refused: removing
    // one would wipe a whole disk, share or stick.
    // A relative path names nothing the user sees, only something in the
    // service's working folder (often the home folder): refused too. So is
    // a folder with a mount point below it: the removal would empty that
    // file system before failing at its mount point.
    if (!path::IsAbs(p) || roots::IsVolumeRoot(p) || roots::HoldsVolumeRoot(p)) {
      failed.push_back(p);
      continue;
    }
    // The cleaned form is removed, so that a trailing separator or "." can
    // never make the removal follow a link to its target.
    if (!fileops::RemoveAll(path::Clean(p)).ok()) {
      failed.push_back(p);
      continue;
    }
    indexer->Removed(p);
    deleted.push_back(p);
  }
  const bool ok = failed.empty();
  ReplyJSON(
      res, nlohmann::json{{"deleted", ListOrNull(deleted)}, {"failed", ListOrNull(failed)}, {"success", ok}});
}

void Server::handleRename(const httplib::Request& req, httplib::Response& res) {
  BodyReader body(req.body);
  std::string oldPathIn, newNameIn;
  body.GetString("old_path", oldPathIn);
  body.GetString("new_name", newNameIn);
  if (!body.status().ok()) {
    ReplyTextError(res, 400, body.status().Message());
    return;
  }
  const std::string newName(text::TrimSpace(newNameIn));
  std::string oldPath(text::TrimSpace(oldPathIn));
  if (oldPath.empty() || newName.empty() || newName.find_first_of(kBadNameChars) != std::string::npos) {
    ReplyTextError(res, 400, "Invalid file name");
    return;
  }
  // A relative path would be taken against the service's working folder.
  auto lstatAbs = [](const std::string& p) -> Result<fileops::EntryInfo> {
    if (!path::IsAbs(p)) return Status::Error("relative path");
    return fileops::Lstat(p);
  };
  // Names may end in spaces: the path as sent names the entry the user
  // picked, and trimming it could name a neighbour ("notes " -> "notes").
  // The trimmed form is for callers that pad what they send.
  Result<fileops::EntryInfo> info = lstatAbs(oldPathIn);
  if (info.ok()) {
    oldPath = oldPathIn;
  } else {
    info = lstatAbs(oldPath);
  }
  if (!info.ok()) {
    ReplyTextError(res, 404, "Source not found");
    return;
  }
  // The index keys entries by clean paths: "a//b" or "a/b/" must move the
  // record of "a/b", and a trailing separator must not make the folder its
  // own parent. A ".." is left for the system to resolve, as lexical
  // cleaning could name another entry behind a link; the new name then goes
  // after the same folder text, so that the system finds it in the folder
  // where it found the entry.
  std::string newPath;
  if (!path::HasDotDot(oldPath)) {
    oldPath = path::Clean(oldPath);
    newPath = path::Join(path::Dir(oldPath), newName);
  } else {
    while (oldPath.size() > 1 && path::IsSeparator(oldPath.back())) oldPath.pop_back();
    size_t cut = oldPath.size();
    while (cut > 0 && !path::IsSeparator(oldPath[cut - 1])) cut--;
    const std::string_view last = std::string_view(oldPath).substr(cut);
    if (cut == 0 || last == ".." || last == ".") {
      ReplyTextError(res, 400, "Invalid file name");
      return;
    }
    newPath = oldPath.substr(0, cut) + newName;
  }
  Status st = fileops::RenameNoReplace(oldPath, newPath);
  if (!st.ok()) {
    ReplyTextError(res, 500, "Rename failed: " + st.Message());
    return;
  }
  indexer->Renamed(oldPath, newPath, info->isDir);
  ReplyJSON(res, nlohmann::json{{"new_path", newPath}, {"old_path", oldPath}, {"success", true}});
}

void Server::handleMkdir(const httplib::Request& req, httplib::Response& res) {
  BodyReader body(req.body);
  std::string targetDir, name;
  body.GetString("target_dir", targetDir);
  body.GetString("name", name);
  if (name.empty()) name = "New Folder";
  const std::string folder = path::Join(targetDir, name);
  // Without an absolute target the folder would land in the service's
  // working folder, where the user never asked for it.
  const bool created = path::IsAbs(folder) && fileops::MakeDir(folder).ok();
  if (created) indexer->Refresh({folder});
  ReplyJSON(res, nlohmann::json{{"path", folder}, {"success", created}});
}

}  // namespace velk
