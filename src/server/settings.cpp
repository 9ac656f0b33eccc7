#include "server/settings.h"

#include "platform/file_io.h"
#include "platform/json_bytes.h"
#include "platform/paths.h"
#include "platform/replace_file.h"
#include "server/body.h"
#include "server/json_writer.h"

namespace velk {
namespace {

// The whole file, or false when it cannot be read.
bool readFile(const std::string& path, std::string& out) {
  auto opened = fileio::OpenForReading(path);
  if (!opened.ok()) return false;
  char buf[16384];
  for (;;) {
    Result<size_t> n = opened.value()->Read(buf, sizeof buf);
    if (!n.ok()) return false;
    if (*n == 0) return true;
    out.append(buf, *n);
  }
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
  std::string data;
  if (!readFile(path, data)) return settings;
  // The whole file must be one JSON value; anything else gives the defaults.
  std::string marked;  // content folders may hold bytes that are not UTF-8, as escapes
  if (!nlohmann::json::accept(jsonbytes::MarkByteEscapes(data, marked) ? marked : data)) return settings;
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
  (void)fileio::CreateDirs(path::Dir(path), 0755);
  fileio::ReplaceOptions options;
  options.mode = 0644;
  // The user's own link, permissions or read-only file stay as they are.
  options.keepExisting = true;
  return fileio::ReplaceFileContents(path, EncodeSettings(folders, debugLogging), options);
}

}  // namespace velk
