// AppSettings and the settings file: the content folders and the debug-log
// switch, kept across runs in "settings.json" beside the index cache.
//
// File layout (exactly as written, no line feed after the closing brace):
//   {
//     "content_folders": [
//       "/home/me/notes"
//     ],
//     "debug_logging": true
//   }
// An empty list is written "[]" and an absent one "null" on the key's line.
// Strings use the JSON escapes of the API (\u003c \u003e \u0026 \u2028
// \u2029, invalid UTF-8 as U+FFFD).
//
// The file is replaced atomically (temporary file, fsync, rename), so a crash
// while saving leaves either the old settings or the new ones, never a torn
// file. Reading and writing take no lock: the last writer wins.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace velk {

struct AppSettings {
  std::optional<std::vector<std::string>> ContentFolders;  // absent: no folders
  bool DebugLogging = true;
};

// The file's text for these values.
std::string EncodeSettings(const std::vector<std::string>* folders, bool debugLogging);
// Reads `path` onto the defaults: keys matched exactly, else ignoring case;
// what the file does not supply (missing, unreadable, not JSON, wrong type)
// keeps its default. Never fails.
AppSettings LoadSettingsFile(const std::string& path);
// Writes the file whole, creating its folder (0755) first; the file gets
// 0644. Returns the write's error.
Status SaveSettingsFile(const std::string& path, const std::vector<std::string>* folders, bool debugLogging);

}  // namespace velk
