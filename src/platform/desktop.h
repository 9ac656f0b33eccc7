// The user's desktop: opening files and addresses, showing an entry in the
// file manager, and the folder-selection dialog. Paths and addresses reach
// the programs as single arguments, never through a shell.
//
// Linux: xdg-open opens; the file manager's D-Bus ShowItems call (through
// gdbus, else dbus-send) shows an entry, falling back to opening its folder;
// zenity, else kdialog, asks for a folder.
#pragma once

#include <string>

namespace velk::desktop {

// Opens a path (a folder opens in the file manager) or an address with the
// program the desktop associates with it. Started in the background and not
// waited for; failures are ignored.
void Open(const std::string& pathOrURL);

// Shows the entry selected in its folder. Returns at once; the work goes on
// in the background.
void Reveal(const std::string& path);

// Shows a folder-selection dialog with `title` and waits for the user.
// Returns what the dialog printed (untrimmed), or "" when no dialog program
// is there, it failed, or the user cancelled.
std::string PickFolder(const std::string& title);

// Whether PickFolder has a dialog program to show; without one the page asks
// for a typed path instead.
bool HasFolderPicker();

// "file://" and the path with every byte but letters, digits, "-._~" and "/"
// percent-encoded (so the address is plain ASCII without quotes or commas).
std::string FileURI(const std::string& absPath);

}  // namespace velk::desktop
