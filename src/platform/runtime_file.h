// Runtime files: how a running service tells the `velk` client where it
// listens and the secret that gets a request past its access gate. Each
// service keeps one small JSON file ("service-PID.json") in a per-user
// folder that only the user can reach: $XDG_RUNTIME_DIR/velksearch on Linux
// (the data folder's "run" folder when that variable is unset), and
// %LOCALAPPDATA%\VelkSearch on Windows.
//
// The service writes its file through a temporary file and a rename, so a
// reader sees the old content or the new, never a part; it removes the file
// at exit. A file left by a crashed service is recognised by its process
// being gone. A reader trusts only files that are plain files owned by the
// user and closed to everyone else; anything else is refused and named.
//
// Free functions, no shared state: safe from any thread, but one process
// must not publish from two threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"

namespace velk::runtime {

struct ServiceInfo {
  int port = 0;
  std::string secret;
  std::string root;  // the root the service indexes, absolute
  int64_t pid = 0;
  int64_t startedMs = 0;  // when the service started, ms since 1970 (UTC)
  std::string file;       // where the record was read from (not written)
};

// The per-user folder; an error when neither the runtime folder nor a home
// folder is known.
Result<std::string> Dir();

// Service side: writes `info` as this process's file, creating the folder
// owner-only when it is missing and refusing one that is not the user's own
// or that others can enter. Files of services whose process is gone are
// removed on the way. Returns the file's path.
Result<std::string> Publish(const ServiceInfo& info);
// Removes a file that Publish wrote; errors are ignored.
void Withdraw(const std::string& file);

struct Found {
  std::vector<ServiceInfo> services;  // live services, newest first
  std::vector<std::string> refused;   // one line each: a file not trusted, and why
};
// Client side: every trusted file of a service whose process still runs.
Found List();

// The record's JSON text, and back; parsing fails on anything malformed.
std::string Encode(const ServiceInfo& info);
Result<ServiceInfo> Decode(const std::string& text);

// Writes `content` to `file` owner-only (0600 exactly where there are
// permissions), replacing it atomically (fileio::ReplaceFileContents).
Status WritePrivateFile(const std::string& file, const std::string& content);

// Operating-system pieces (runtime_file_posix.cpp, runtime_file_win.cpp).
int64_t CurrentPid();
bool ProcessAlive(int64_t pid);
int64_t NowMs();
// Makes sure `dir` exists and is private to the user (created owner-only
// when missing, when `create`); an error saying why when it is not.
Status EnsurePrivateDir(const std::string& dir, bool create);
// The content of `file` when it is a plain file owned by the user that no
// one else can read or write; an error saying why otherwise.
Result<std::string> ReadPrivateFile(const std::string& file);
// Names of the entries of `dir` (no "." or "..").
std::vector<std::string> ListNames(const std::string& dir);

}  // namespace velk::runtime
