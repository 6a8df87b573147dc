#pragma once
// The role choice: installer, service or desktop app, from the command line; and the app's start.
#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "program/link/app.h"

namespace program {

enum class Role { Install, Service, Uninstall, App };

struct CommandLine {
  Role role = Role::App;
  std::string sha256;     // the expected hash handed to the installation ("" when absent)
  bool closeOld = false;  // acts only with --install
  bool quiet = false;     // acts only with --uninstall: no question, no last message
  bool resume = false;
  bool login = false;
};

// args[0] is the program name. Arguments are compared exactly.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// Arguments for the installed copy when the app was started from elsewhere: those after the
// program name in order, without any "--sha256" and its value, plus "--resume" when resumeTunnel
// is set and it is not among them.
std::vector<std::string> handoverArgs(const std::vector<std::string>& args, bool resumeTunnel);

// The app should connect as soon as its account is ready: "--resume", or a takeover that found
// the tunnel up.
extern std::atomic<bool> resumeTunnel;
// The app role's directory ("" in the other roles until their start sets it).
extern std::string dataDir;

inline constexpr const char* noServiceNotice =
    "Кварнел не установился: без службы туннель не поднять. Запустите программу ещё раз и разрешите установку.";

// What the app role's start calls in other units; the platform fills these.
struct AppHost {
  std::function<std::string()> installDir;
  // (continue as the app, message): false with a message: tell the user; false without: quiet end.
  std::function<std::pair<bool, std::string>()> firstInstance;
  std::function<std::string()> machineID;
  std::function<bool()> ensureService;
  std::function<base::Result<std::string>()> selfPath;
  std::function<std::string()> programExe;
  std::function<bool(const std::string&, const std::string&)> samePath;
  std::function<void()> userSetup;
  // Runs the window until it is destroyed; stopWatch ends the link's poll of the service (the
  // window calls it before "leave", so the poll cannot dial the service again).
  std::function<void(const std::function<void()>& stopWatch)> runWindow;
  std::function<void()> closeInstanceLock;
  // Starts the program without waiting for it.
  std::function<base::Error(const std::string& exe, const std::vector<std::string>& args)> startProcess;
  AppLink::Dial dial;  // the link's dialer; empty: the service's pipe
};

// What the roles run; the platform fills these before runEntry.
struct Roles {
  std::function<int(const std::string& expectedHash)> installService;
  std::function<void()> closeOldWindow;
  std::function<void()> runService;
  std::function<int(bool quiet)> uninstall;
  AppHost app;
};

Roles& roles();

// The process-wide link of the app role (made by its start; null before).
AppLink* appLink();

// The entry point's body: picks the role and runs it; returns the process's exit status.
int runEntry(const std::vector<std::string>& args);

// The one message box the app shows when it cannot start (caption "Кварнел", warning icon).
extern std::function<void(const std::string&)> notice;

}  // namespace program
