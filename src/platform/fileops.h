// File operations on behalf of the user: they never replace an existing entry
// and never reach past what was asked (no copy fallback for a move, no
// following of a final symbolic link when removing). A path holding a zero
// byte names no entry: every call fails with "Invalid argument".
//
// Failures keep the system's error: Code() says the kind (kExists for a
// name that is taken, kNotFound, ...), Errno() the errno (on Windows the
// nearest one) and SystemError() the system's own number. Messages are the
// system's bare description ("File exists"); only Lstat's name the call and
// the path ("lstat /x: No such file or directory").
#pragma once

#include <string>

#include "platform/status.h"

namespace velk::fileops {

// Moves `from` to `to` within one file system. An entry already at `to` is
// never replaced: the call fails with Code() kExists. The
// one exception is `to` naming `from` itself (the same name, or another
// letter case on a file system that ignores case), which is a plain rename.
// A move to another file system fails; nothing is copied.
Status RenameNoReplace(const std::string& from, const std::string& to);

// The way RenameNoReplace goes on file systems without an atomic no-replace
// rename (some network and FUSE file systems): a folder takes the place of an
// empty folder made for it, a file is linked under the new name and unlinked
// under the old. Public so that tests can run it anywhere.
Status RenameNoReplaceCompat(const std::string& from, const std::string& to);

// True when both paths name the same existing entry (final links not
// followed): the same name, or another spelling of it on a file system that
// ignores letter case.
bool SameEntry(const std::string& a, const std::string& b);

// Removes the entry and everything beneath it. A final symbolic link is
// removed, not followed. A path that does not exist counts as removed.
Status RemoveAll(const std::string& p);

// Creates one folder (its parent must exist) with rwxr-xr-x, less the umask.
Status MakeDir(const std::string& p);

// Copies the bytes of the file `src` into a new file `dst` created with
// rw-rw-rw- less the umask (on POSIX, and less what the source's own mode
// withholds); only the content is carried over. An entry
// already at `dst` is never opened for writing: the call fails with Code()
// kExists. A source that is a folder fails before anything is created; a
// copy that fails part way removes the file it created.
Status CopyNewFile(const std::string& src, const std::string& dst);

// What lstat tells of an entry.
struct EntryInfo {
  bool isDir = false;
  bool isLink = false;
  int64_t size = 0;
  int64_t modifiedAt = 0;  // seconds since 1970-01-01 UTC
};
// The entry's own metadata (a link is not followed).
Result<EntryInfo> Lstat(const std::string& p);

}  // namespace velk::fileops
