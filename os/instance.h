#pragma once
// What the single-instance check and the takeover ask of the system: named mutexes of the
// log-on session, the app's window and its process, file version resources, and elevation.
// Windows only; the Linux build answers "unsupported" (and grants every mutex).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace os {

// A named mutex created without taking ownership; it lives as long as the object.
class NamedMutex {
 public:
  virtual ~NamedMutex() = default;
};
// "exists" when another process made it already, "denied" when access is refused.
base::Result<std::unique_ptr<NamedMutex>> createNamedMutex(const std::string& name);

struct AppWindow {
  uint64_t hwnd = 0;
};
// A top-level window of the class, with any title.
std::optional<AppWindow> findTopWindow(const std::string& className);
// 0 when the window is gone.
uint32_t windowProcessId(const AppWindow& w);
bool postDestroy(const AppWindow& w);
// Restores and brings to the foreground.
void raiseWindow(const AppWindow& w);

// A process opened for waiting and limited querying.
class WatchedProcess {
 public:
  virtual ~WatchedProcess() = default;
  virtual bool running() = 0;
  // True when it ended within the limit.
  virtual bool waitExit(std::chrono::milliseconds limit) = 0;
  virtual base::Result<std::string> imagePath() = 0;
};
base::Result<std::unique_ptr<WatchedProcess>> openWatched(uint32_t pid);
// Whether this process may terminate PID (the handle is closed at once).
bool canTerminate(uint32_t pid);
// Terminates PID with exit code 0 and waits up to LIMIT; gone tells whether it ended.
base::Error terminateProcess(uint32_t pid, std::chrono::milliseconds limit, bool& gone);

struct FileVersion {
  std::string product;  // ProductName of the US English Unicode string table
  int build = 0;        // the fourth number of the file version
};
base::Result<FileVersion> fileVersion(const std::string& path);

// Yes/No question in a message box (caption, text, MessageBox type); true for Yes.
bool askYesNo(const std::string& caption, const std::string& text, unsigned type);

// Starts FILE elevated ("runas") with PARAMETERS and waits up to LIMIT; true only for exit code 0.
bool runElevated(const std::string& file, const std::string& parameters, std::chrono::milliseconds limit);

// Starts a program with its arguments without waiting for it.
base::Error startDetached(const std::string& exe, const std::vector<std::string>& args);

// Both made absolute (as given when that fails) and compared ignoring letter case.
bool samePath(const std::string& a, const std::string& b);

// This process's executable.
base::Result<std::string> selfPath();

}  // namespace os
