#pragma once
// Installation and registration: the elevated installer ("--install"), the service's keeper of
// set-aside executables, the per-user setup of the installed copy, autostart, and the app's check
// that a current service answers (installing it elevated where needed).
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "os/service_manager.h"

namespace program {

class AppLink;

inline constexpr const char* kServiceName = "Kvarnel";
inline constexpr const char* kServiceDisplay = "Кварнел";
inline constexpr const char* kServiceDescription =
    "Туннель Кварнел. Окно программы работает без прав администратора и управляет туннелем через эту службу.";
inline constexpr const char* kExeName = "Кварнел.exe";
inline constexpr const char* kRunValue = "Кварнел";

// Result codes of "--install".
enum InstallCode {
  kInstalled = 0,
  kNoSelfPath = 1,
  kNoManager = 2,
  kUnreadable = 3,
  kNotReplaced = 4,
  kNotCreated = 5,
  kNotStarted = 6,
  kHashMismatch = 7,
  kNotStopped = 8,
};

// What the installation and the setup reach the system through; defaults are the os/ calls.
// Tests replace fields.
struct InstallEnv {
  std::function<std::string(const std::string&)> env;
  std::function<base::Result<std::string>()> selfPath;
  std::function<bool(const std::string&, const std::string&)> samePath;
  std::function<base::Result<std::unique_ptr<os::ServiceManager>>()> connect;
  std::function<std::string()> serviceDir;  // made ready for the service's log
  // Runs a program hidden and waits within the limit (netsh, PowerShell); results are ignored.
  std::function<void(std::chrono::milliseconds, const std::vector<std::string>&)> run;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<int64_t()> nowNanos;
};
InstallEnv& installEnv();

// ProgramFiles (or "C:\Program Files") joined with "Кварнел"; the executable in it.
std::string programDir();
std::string programExe();
// LOCALAPPDATA (or USERPROFILE\AppData\Local) joined with "Ormesk".
std::string installDir();

// How long the installer waits for a service whose start outlasted the manager's wait, and how
// many starts it makes in that time (a stopped one is started again).
inline constexpr std::chrono::seconds kLateStartWait{150};
inline constexpr int kLateStarts = 3;

// The elevated installation; returns its result code.
int installService(const std::string& expectedHash);

// Writes CONTENT beside TARGET (".new"), sets the old TARGET aside as TARGET.old-<ns> and
// renames the new file onto it. Returns the set-aside name ("" when there was no old file).
base::Result<std::string> placeFile(const std::string& target, std::string_view content);
// How long the installer waits for the old service to stop. The service asks for 30 s, but its
// teardown may first wait for a block pass behind the same lock: a route script (90 s), an address
// fetch (12 s) and a few netsh calls (8 s each). Giving up earlier would leave the old service
// stopping with nothing to start it again.
inline constexpr std::chrono::milliseconds kStopLimit = std::chrono::seconds(180);
// The app's wait for the elevated installer: the old service's stop, a late start, the copy and
// the manager's own waits.
inline constexpr std::chrono::milliseconds kElevatedWait = kStopLimit + kLateStartWait + std::chrono::seconds(150);
inline constexpr std::chrono::milliseconds kStopPoll = std::chrono::milliseconds(250);
// True when stopped (or its state cannot be read): the stop control, then its state every
// kStopPoll for up to kStopLimit, the control sent again while it reads as running.
bool stopService(os::ManagedService& svc);
// Deletes the set-aside executables in the program directory (errors ignored).
void dropOldFiles();
// Writes the embedded Wintun library to DIR\wintun.dll; "missing" when the build has none.
base::Error extractDLL(const std::string& dir);
// The netsh calls of the firewall rule for PROGRAM, in order.
std::vector<std::vector<std::string>> firewallCommands(const std::string& program);
void allowFirewall(const std::string& program);

// A PowerShell single-quoted string of TEXT (each single quote doubled: ', U+2018, U+2019, U+201A, U+201B).
std::string psQuote(const std::string& text);
// The script that writes the Start-menu and desktop links to TARGET started in FOLDER.
std::string shortcutScript(const std::string& startMenuLink, const std::string& desktopLink, const std::string& target,
                           const std::string& folder);
void writeShortcut(const std::string& target, const std::string& folder);
// The folders of the shortcuts: APPDATA\Microsoft\Windows\Start Menu\Programs, USERPROFILE\Desktop.
std::string startMenuPrograms();
std::string desktopDir();
// The per-user part, each start of the installed copy (the shortcut runs as a task).
void userSetup();
// Waits for the shortcut task of userSetup, if one runs (tests).
void waitUserSetup();

// "autostart" in the per-user directory; missing, unreadable or anything but "0" is on.
bool autoStartOn();
void setAutoStart(bool on);
void ensureAutoStart();

// The update folder in the per-user directory; removed unless EXE lies in it.
std::string updateDir();
void dropUpdates(const std::string& exe);

// The parameter text of the elevated installation: "--install", " --sha256 " and the value of
// "--sha256" among ARGS (the process's arguments), and a blank and EXTRA.
std::string installParameters(const std::vector<std::string>& args, const std::string& extra);

// The app's side: a current service answers "hello", installing it elevated where it does not.
struct ServiceCheck {
  AppLink* link = nullptr;
  std::vector<std::string> args;  // the process's command line, args[0] the program
  std::function<bool(const std::string& file, const std::string& params, std::chrono::milliseconds)> runElevated;
  std::function<base::Result<std::string>()> selfPath;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};
bool ensureService(ServiceCheck& c);
bool elevatedInstall(ServiceCheck& c, const std::string& extra);

}  // namespace program
