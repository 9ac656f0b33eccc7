// ChangeFeed: the operating system's report of what changed beneath a root,
// handed up as plain events (folder, name, kind). The feed knows nothing of
// the index: the engine's watcher coalesces the events, looks at the disk
// and applies what it finds. Back-ends: fanotify file-system marks (Linux,
// when the process may place them), inotify within a watch budget (Linux),
// ReadDirectoryChangesW on the root with the subtree flag (Windows).
//
// Threading. One thread (the watcher's) calls every method but Close; Close
// may be called from any thread and makes a waiting Read return false.
// Ownership: the feed owns its descriptors and handles and releases them
// when destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/status.h"

namespace velk::changefeed {

enum class Kind : uint8_t {
  kAdded,     // `name` appeared in `folder` (created, or moved in)
  kRemoved,   // `name` left `folder` (deleted, or moved away)
  kModified,  // the content or metadata of `name` changed
  kRescan,    // events were lost: list `folder` again with all beneath it
              // (an empty `folder`: the whole root)
};

struct Event {
  std::string folder;  // the folder's path, spelled as the root is
  std::string name;    // one entry of that folder; empty for the folder itself
  Kind kind = Kind::kModified;
  // The two halves of one move (kRemoved at the old place, kAdded at the
  // new) share a number other than 0, where the back-end tells them apart
  // (inotify's cookie; fanotify's rename event, which comes besides the
  // halves; a rename's two notifications on Windows). 0 for everything else.
  uint32_t move = 0;
};

class Feed {
 public:
  virtual ~Feed() = default;

  // The back-end's name as the status shows it: "fanotify", "inotify",
  // "ReadDirectoryChangesW".
  virtual const char* Name() const = 0;
  // Begins reporting changes at or beneath `root` (a cleaned path; a link
  // as the root is followed).
  virtual Status Start(const std::string& root) = 0;
  // Whether changes are only reported for folders handed to AddFolder (the
  // engine then adds each folder it finds, shallow ones first).
  virtual bool PerFolder() const = 0;
  // Watches `folder` itself (not its sub-folders). False when the budget is
  // spent or the system refuses: the engine then checks that folder's
  // modification time periodically instead. Always true without PerFolder.
  virtual bool AddFolder(const std::string& folder) = 0;
  // Gives back the watches of `folder` and of every folder beneath it.
  virtual void RemoveFolder(const std::string& folder) = 0;
  // Watches held: watched folders, or with a whole-file-system or subtree
  // back-end the marks or roots held (0 before Start).
  virtual int64_t FoldersWatched() const = 0;
  // Waits up to `timeout` for events and appends them to `out`. Returns
  // false once the feed is closed.
  virtual bool Read(std::vector<Event>& out, std::chrono::milliseconds timeout) = 0;
  // Ends the feed; safe from any thread, also twice.
  virtual void Close() = 0;
};

struct Options {
  // "" picks the best back-end the process may use; "inotify", "fanotify"
  // force one (Start then fails where it is not available); "off" asks for
  // no live updates at all (the engine then opens no feed).
  std::string backend;
  // Watches an inotify feed may take; below 0: half of the watches still
  // free under the user's limit.
  int64_t budget = -1;
};

// Options from the environment: VELK_WATCH_BACKEND and VELK_WATCH_BUDGET,
// which tests and benchmarks use to pick a back-end or a small budget.
Options OptionsFromEnvironment();

// Whether this platform has a change feed at all (the engine does not poll
// a whole tree in place of one that is missing).
bool PlatformHasFeed();

// The feed the options ask for, not yet started. Fails when the platform has
// no change feed or the requested back-end cannot be used.
Result<std::unique_ptr<Feed>> Open(const Options& options);

}  // namespace velk::changefeed
