#pragma once
// ShellExecuteExW as the shell wants to be called: on a thread in a single-threaded COM apartment
// (shell extensions are COM objects, some of them refuse any other), and waiting until the
// activation is done (SEE_MASK_NOASYNC), so that a task thread that ends right after the call
// does not take a half-started activation with it.
#include <windows.h>
#include <shellapi.h>

namespace os::win {

// Initialises COM on the calling thread for the call and undoes it after. A thread already in
// the multithreaded apartment keeps it: the call runs on a short-lived thread of its own.
// GetLastError is the call's own afterwards.
bool shellExecute(SHELLEXECUTEINFOW& sei);

// Tests: the function that shellExecute calls in place of ShellExecuteExW (nullptr: the system's).
using ShellExecuteFn = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);
void setShellExecuteForTest(ShellExecuteFn fn);

}  // namespace os::win
