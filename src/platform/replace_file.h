// Replacing a file whole, so that a crash or a full disk never leaves it torn:
// the new content goes to a temporary file in the same folder, which is
// written, synced to stable storage and closed, then renamed over the file
// in one step (on Windows MoveFileExW with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH), and the folder is synced so that the rename
// itself survives a power loss. At every moment the file is either the old
// one, whole, or the new one, whole.
//
// Serves every file the program keeps for itself (settings, the index cache,
// the runtime file). Objects are used by one thread; two writers of the same
// file each use their own temporary file (unless given one fixed name) and
// the last rename wins.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file_io.h"
#include "platform/status.h"

namespace velk::fileio {

struct ReplaceOptions {
  // Permission of the new file, less the umask (where the platform has
  // permissions).
  int mode = 0644;
  // The umask ignored: the file gets `mode` exactly (a file holding a
  // secret must not come out unreadable to its owner). Needs a fresh
  // temporary name (an empty `tempPath`).
  bool exactMode = false;
  // Empty: a fresh hidden temporary name beside the file for each write
  // (".NAME.tmp-RANDOM-N"), created only if nothing is there (nothing
  // planted at the name is followed, and concurrent writers never share
  // one). Given: that name, emptied if it exists, so the leftover of an
  // interrupted write is reused.
  std::string tempPath;
  // On a failed rename the temporary file is removed unless this is set
  // (then it stays for a later look; the next write with the same fixed
  // name empties it). Every other failure removes it.
  bool keepTempOnFailedRename = false;
  // A file the user may have set up by hand (settings) is replaced as a
  // write in place would change it: a symbolic link's target is replaced,
  // not the link; an existing file keeps its permission bits (the umask
  // ignored, and `mode` only for a new file); and a file that may not be
  // written is refused with that error instead of being replaced beside it.
  // Needs a fresh temporary name (an empty `tempPath`).
  bool keepExisting = false;

  // Test seams; empty means the real operation.
  // Creates the temporary file (path, mode).
  std::function<Result<std::unique_ptr<WritableFile>>(const std::string&, int)> createTemp;
  // Puts the temporary file in the file's place (from, to).
  std::function<Status(const std::string&, const std::string&)> rename;
  // Makes the rename durable (the folder).
  std::function<Status(const std::string&)> syncDir;
};

// The new content of one file, on its way in. Writes go to the temporary
// file; Commit puts it in the file's place. Destroyed without a successful
// Commit, the temporary file is closed and removed and the file at `path`
// is untouched.
class ReplacingFile : public WritableFile {
 public:
  // Creates the temporary file. Fails with the creation's error (an
  // operating-system Status naming the temporary path).
  static Result<std::unique_ptr<ReplacingFile>> Create(const std::string& path, ReplaceOptions options = {});
  ~ReplacingFile() override;

  Status Write(const char* data, size_t n) override;
  // Syncs the temporary file.
  Status Sync() override;
  // Syncs the temporary file unless done since the last write, and closes
  // it (Commit does both when the caller has not).
  Status Close() override;
  // Syncs and closes the temporary file where not done yet, renames it over
  // the file in one step, then syncs the folder. Returns the first failure,
  // unwrapped, and then leaves the file as it was. A failed sync of the
  // folder is not one: the rename has happened and cannot be taken back.
  Status Commit();

  const std::string& TempPath() const { return tempPath_; }

 private:
  ReplacingFile(std::string path, std::string tempPath, ReplaceOptions options,
                std::unique_ptr<WritableFile> file);
  void discard();

  const std::string path_;
  const std::string tempPath_;
  const ReplaceOptions options_;
  std::unique_ptr<WritableFile> file_;  // null once closed
  bool synced_ = false;
  bool done_ = false;  // committed, or the temporary left on purpose
};

// Replaces the content of `path` with `data` the way ReplacingFile does.
// Returns the first failure, unwrapped; the file is then as it was and no
// temporary file stays (but for ReplaceOptions::keepTempOnFailedRename).
Status ReplaceFileContents(const std::string& path, std::string_view data, ReplaceOptions options = {});

}  // namespace velk::fileio
