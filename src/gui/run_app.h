// RunApp: opens the page in the user's default browser.
#pragma once

#include <string>

namespace velk {

// Prints the launch line, waits 200 ms, starts the desktop's URL opener
// without waiting for it; a failure to start it is ignored (the printed URL
// is the fallback).
void RunApp(const std::string& url);

}  // namespace velk
