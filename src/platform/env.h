// Facts from the process environment: the home folder and the data folder
// where the settings and index cache files live.
#pragma once

#include <string>

namespace velk::env {

// The value of an environment variable, "" when unset.
std::string Get(const char* name);
// The user's home folder, "" when it cannot be determined.
std::string HomeDir();
// Full path of `fileName` in the data folder: APPDATA/VelkSearch when APPDATA
// is set and non-empty, else <home>/.velksearch, else the bare file name
// (relative to the working directory). Cleaned; the folder is not created.
std::string DataFilePath(const std::string& fileName);
// A leading "~" stands for the home folder: the home folder joined with the
// rest after the "~" and cleaned. Unchanged when there is no "~" or no home.
std::string ExpandHome(const std::string& p);
// The system and processor the program was built for, as users name them:
// "Windows x64", "Linux x64", "Linux ARM64".
std::string PlatformName();
// The working folder, "" when it cannot be determined. On POSIX, spelled as
// $PWD when that names it (as `pwd` prints a folder reached through a link).
std::string WorkingDir();
// The working folder with every link resolved (the system's own name).
std::string ResolvedWorkingDir();
// `p` with every link resolved; "" when it cannot be (or on Windows, where
// roots are not reached through links).
std::string ResolvedPath(const std::string& p);
// `p` made absolute against the working folder (links resolved) and cleaned.
std::string Absolute(const std::string& p);
// A root to index as the user gave it: a path relative to the working folder
// alone ("docs", ".") made absolute, so that every record's path is a full
// one; anything else unchanged (a full path, "", and on Windows a path on
// the current drive's root or relative to a drive's own folder, "\x" and
// "C:x", which only the system can resolve).
std::string RootPath(const std::string& p);

}  // namespace velk::env
