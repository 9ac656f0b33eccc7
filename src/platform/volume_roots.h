// Whether a path names the root of a volume or file system, whatever its
// spelling. Deleting such a path would wipe a whole disk, share or stick, so
// the delete endpoint refuses every path these functions accept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velk::roots {

// Windows rules, pure string code: a drive root ("C:\", "c:", "C:/", "D:\..",
// "C:\."), the root of the current drive ("\"), a UNC share root
// ("\\srv\share", "//srv/share/") or a malformed UNC prefix ("\\srv"), also
// behind the "\\?\" and "\\.\" device prefixes.
bool IsWinVolumeRoot(std::string_view p);

// POSIX rules, pure string code: `absPath` (absolute) cleans to "/" or to one
// of `mountPoints`.
bool IsPosixVolumeRoot(std::string_view absPath, const std::vector<std::string>& mountPoints);

// POSIX rules, pure string code: one of `mountPoints` lies strictly below
// `absPath` (absolute), so removing everything beneath the path would empty
// a mounted file system before failing at its mount point.
bool HasPosixMountBelow(std::string_view absPath, const std::vector<std::string>& mountPoints);

// The native check: a mount point of the mount table lies below `p`, as
// written or as it resolves through links. False on Windows, whose volume
// mount points a removal does not enter.
bool HoldsVolumeRoot(const std::string& p);

// The native check for a path as a request gives it: relative paths are taken
// against the working folder; on Linux every mount point of the mount table
// counts, and so does a folder that resolves through links to one, or that
// sits on another device than its parent.
bool IsVolumeRoot(const std::string& p);

}  // namespace velk::roots
