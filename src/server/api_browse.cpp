// Looking at the file system directly: one folder's listing, the drives and
// cloud folders, and the folder-selection dialog.
#include <algorithm>

#include "engine/drives.h"
#include "platform/desktop.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/unicode.h"
#include "platform/walk.h"
#include "server/search_params.h"
#include "server/server.h"

namespace velk {
namespace {

struct BrowseItem {
  std::string Name;
  std::string Path;
  std::string Ext;
  bool IsDir = false;
  int64_t Size = 0;
  int64_t ModifiedAt = 0;
  int64_t CreatedAt = 0;
  std::string nameLower;  // sort key, never written
};

// Files only: the text after the last "." when that is not the last
// character, lower-cased.
std::string extOf(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return "";
  return text::ToLower(std::string_view(name).substr(dot + 1));
}

void writeItem(JsonWriter& w, const BrowseItem& it) {
  w.BeginObject()
      .Field("name", it.Name)
      .Field("path", it.Path)
      .Field("ext", it.Ext)
      .Field("is_dir", it.IsDir)
      .Field("size", it.Size)
      .Field("modified_at", it.ModifiedAt)
      .Field("created_at", it.CreatedAt)
      .EndObject();
}

void writeDrive(JsonWriter& w, const DriveInfo& d) {
  w.BeginObject().Field("name", d.Name).Field("mount_point", d.MountPoint).Field("type", d.Type);
  w.Key("total_bytes").Value(nlohmann::json(d.TotalBytes));
  w.Key("free_bytes").Value(nlohmann::json(d.FreeBytes));
  w.Key("used_bytes").Value(nlohmann::json(d.UsedBytes));
  w.Field("used_percent", d.UsedPercent).Field("is_root", d.IsRoot).Field("icon", d.Icon).EndObject();
}

}  // namespace

void Server::handleBrowse(const httplib::Request& req, httplib::Response& res) {
  // The query is decoded as the search decodes it: a pair with a bad escape
  // counts as absent, and the first of repeated values wins.
  std::string p;
  const size_t q = req.target.find('?');
  if (q != std::string::npos) {
    for (auto& [key, value] : ParseQueryString(std::string_view(req.target).substr(q + 1))) {
      if (key == "path") {
        p = std::move(value);
        break;
      }
    }
  }
  // No entry has a zero byte in its name; the system calls would read the
  // path only up to it and list another folder.
  if (p.find('\0') != std::string::npos) {
    ReplyTextError(res, 400, "Failed to read directory: the path holds a zero byte");
    return;
  }
  if (p.empty()) p = path::DefaultRoot();
  p = path::Clean(env::ExpandHome(p));

  // Names come from the platform's listing as UTF-8 on every system.
  fswalk::Error err;
  fswalk::Folder dir = fswalk::Folder::Open(p, &err);
  fswalk::Listing listing;
  if (!err.failed) err = dir.ReadAll(listing);
  if (err.failed) {
    ReplyTextError(res, 400, "Failed to read directory: " + err.message);
    return;
  }
  std::vector<BrowseItem> items;
  items.reserve(listing.size());
  for (size_t i = 0; i < listing.size(); i++) {
    fswalk::Info info;
    if (!dir.StatChild(listing.CName(i), info)) continue;  // gone or unreadable: left out
    BrowseItem it;
    it.Name = std::string(listing.Name(i));
    it.Path = path::Join(p, it.Name);
    it.IsDir = info.isDir;
    it.Ext = it.IsDir ? "" : extOf(it.Name);
    it.Size = info.size;
    it.ModifiedAt = it.CreatedAt = info.mtime;
    it.nameLower = text::ToLower(it.Name);
    items.push_back(std::move(it));
  }
  std::sort(items.begin(), items.end(), [](const BrowseItem& a, const BrowseItem& b) {
    if (a.IsDir != b.IsDir) return a.IsDir;
    return a.nameLower < b.nameLower;
  });

  std::string parent = path::Clean(path::Dir(p));
  if (parent == p || p == path::DefaultRoot()) parent.clear();

  JsonWriter w;
  w.BeginObject().Key("items");
  if (items.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const BrowseItem& it : items) writeItem(w, it);
    w.EndArray();
  }
  w.Field("parent", parent).Field("path", p).Field("success", true).EndObject();
  ReplyJSON(res, w);
}

void Server::handleDisks(const httplib::Request&, httplib::Response& res) {
  std::vector<DriveInfo> drives = DetectDrives();
  JsonWriter w;
  w.BeginObject().Key("disks");
  if (drives.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const DriveInfo& d : drives) writeDrive(w, d);
    w.EndArray();
  }
  w.Field("success", true).EndObject();
  ReplyJSON(res, w);
}

void Server::handlePickFolder(const httplib::Request&, httplib::Response& res) {
  std::string chosen(text::TrimSpace(desktop::PickFolder("Select folder to add for content indexing")));
  if (chosen.empty()) {
    ReplyJSON(res, nlohmann::json{{"path", ""}, {"success", false}});
    return;
  }
  ReplyJSON(res, nlohmann::json{{"path", path::Clean(chosen)}, {"success", true}});
}

}  // namespace velk
