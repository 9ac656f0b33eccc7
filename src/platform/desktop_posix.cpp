/*
 * Carries out the desktop requests on POSIX systems by running helper programs, each path or
 * address passed as its own argument. Open and Reveal return without waiting, while PickFolder
 * blocks until the dialog program exits. HasFolderPicker checks the same two dialog programs that
 * PickFolder tries.
 */
#ifndef _WIN32
#include <filesystem>
#include <thread>

#include "platform/desktop.h"
#include "platform/env.h"
#include "platform/launch.h"
#include "platform/paths.h"

namespace velk::desktop {
namespace {

// A relative path is joined to the working directory, or to "/" when the working directory cannot
// be read.
std::string absolute(const std::string& p) {
  if (path::IsAbs(p)) return path::Clean(p);
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  return path::Join(ec ? "/" : cwd, p);
}

// True only when the program could be run and it exited with status 0.
bool ranOK(const std::vector<std::string>& argv) {
  Result<launch::Captured> r = launch::RunCapture(argv);
  return r.ok() && r->exitCode == 0;
}

}  // namespace

void Open(const std::string& pathOrURL) {
  if (pathOrURL.empty()) return;
  // A leading "-" would be read as an option; "./-x" is the same file.
  std::string arg = pathOrURL[0] == '-' ? "./" + pathOrURL : pathOrURL;
  (void)launch::SpawnDetached({"xdg-open", arg});
}

void Reveal(const std::string& p) {
  if (p.empty()) return;
  std::string abs = absolute(p);
  // The D-Bus call is waited for (to know whether a file manager answered),
  // so it runs on a thread of its own and the request returns at once.
  std::thread([abs] {
    const std::string uri = FileURI(abs);
    bool shown = false;
    // gdbus is preferred; dbus-send is tried only when gdbus is not found. Both pass ShowItems a
    // one-element list of URIs and an empty second argument.
    if (launch::ProgramExists("gdbus")) {
      shown = ranOK({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                     "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                     "['" + uri + "']", "\"\""});
    } else if (launch::ProgramExists("dbus-send")) {
      shown = ranOK({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                     "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                     "array:string:" + uri, "string:"});
    }
    // If no file manager answered, or neither tool exists, the entry's parent folder is opened
    // instead, without selecting the entry.
    if (!shown) (void)launch::SpawnDetached({"xdg-open", path::Dir(abs)});
  }).detach();
}

bool HasFolderPicker() { return launch::ProgramExists("zenity") || launch::ProgramExists("kdialog"); }

std::string PickFolder(const std::string& title) {
  // Starting as an error means that having neither program falls through to the empty result.
  Result<launch::Captured> r = Status::Error("no folder dialog");
  if (launch::ProgramExists("zenity")) {
    r = launch::RunCapture({"zenity", "--file-selection", "--directory", "--title=" + title});
  } else if (launch::ProgramExists("kdialog")) {
    // kdialog is given a starting folder: the home directory, or "/" when that is empty.
    std::string start = env::HomeDir();
    r = launch::RunCapture(
        {"kdialog", "--title", title, "--getexistingdirectory", start.empty() ? "/" : start});
  }
  // A cancelled dialog or any other failure ends here with an empty result.
  if (!r.ok() || r->exitCode != 0) return "";
  return r->out;
}

}  // namespace velk::desktop
#endif
