#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <thread>

#include "platform/desktop.h"
#include "platform/launch.h"
#include "platform/win32.h"

namespace velk::desktop {

// The shell's open verb, as "start" performs it, but with the path or
// address handed over as one string that no command interpreter reads.
// ShellExecuteW may wait on the program's start-up, so it runs on a thread
// of its own.
void Open(const std::string& pathOrURL) {
  // A zero byte would cut the target short: open nothing rather than that.
  if (pathOrURL.empty() || pathOrURL.find('\0') != std::string::npos) return;
  std::thread([target = win32::Widen(pathOrURL)] {
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (SUCCEEDED(com)) CoUninitialize();
  }).detach();
}

// explorer.exe /select,"PATH": the folder opens with the entry selected.
void Reveal(const std::string& p) {
  if (p.empty()) return;
  (void)launch::SpawnDetached({"explorer.exe", "/select,", p});
}

namespace {

// A PowerShell single-quoted string: only the quote itself needs doubling.
std::string psQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

}  // namespace

// Windows ships the PowerShell the dialog below runs in.
bool HasFolderPicker() { return true; }

// The Windows Forms folder dialog, owned by an invisible topmost window so
// that it comes up in front of the browser.
std::string PickFolder(const std::string& title) {
  const std::string script =
      "Add-Type -AssemblyName System.Windows.Forms;"
      "$owner = New-Object System.Windows.Forms.Form -Property @{TopMost = $true; "
      "StartPosition = 'CenterScreen'; Width = 1; Height = 1; ShowInTaskbar = $false; Opacity = 0};"
      "$owner.Show();"
      "$dialog = New-Object System.Windows.Forms.FolderBrowserDialog;"
      "$dialog.Description = " +
      psQuote(title) +
      ";"
      "$dialog.ShowNewFolderButton = $true;"
      "$result = $dialog.ShowDialog($owner);"
      "$owner.Dispose();"
      "if ($result -eq [System.Windows.Forms.DialogResult]::OK) { "
      "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; Write-Output $dialog.SelectedPath }";
  Result<launch::Captured> r =
      launch::RunCapture({"powershell.exe", "-NoProfile", "-STA", "-Command", script});
  if (!r.ok() || r->exitCode != 0) return "";
  return r->out;
}

}  // namespace velk::desktop
