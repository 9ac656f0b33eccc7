// Types Ctrl+C into the console of the process given by its id, as the
// user's key press would. The API tests stop the program with it on Windows:
// joining another process's console, sending the event and leaving works
// reliably only once per process, so each request runs this short helper.
// Exit status 0 when the event was sent.
#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  DWORD pid = std::strtoul(argv[1], nullptr, 10);
  FreeConsole();
  if (!AttachConsole(pid)) return 3;
  SetConsoleCtrlHandler(nullptr, TRUE);  // the event must not end us
  return GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) ? 0 : 4;
}
