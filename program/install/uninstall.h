#pragma once
// The program's entry in the list of installed programs, and its removal ("--uninstall"): the
// question, the elevation, and the steps, in an order that never leaves traffic blocked with no one
// left to release it. Each step finds out whether its part is there, removes it, and logs the
// outcome; a step that fails does not stop the ones after it, and a later run finishes the job.
// What stays: the users' account files in the per-user directory (the profile, "install.id",
// the reports), the write-once device secret ("device.key"), and the service directory's
// "vpn.log" holding only the last removal's own record. The device identity itself is derived
// from the machine's GUID and stored nowhere.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "os/runner.h"
#include "os/uninstall.h"

namespace program {

// Under HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Uninstall.
inline constexpr const char* kUninstallKey = "Kvarnel";

inline constexpr const char* kUninstallQuestion =
    "Удалить Кварнел с компьютера?\n\nVPN отключится, служба Кварнела и её правила для сети будут удалены. Вход в "
    "аккаунт останется на компьютере: если установите Кварнел снова, он узнает этот компьютер.";
inline constexpr const char* kUninstalled =
    "Кварнел удалён с компьютера.\n\nВход в аккаунт остался: если установите Кварнел снова, он узнает этот компьютер.";
inline constexpr const char* kUninstalledAtRestart =
    "Кварнел удалён с компьютера. Папка программы исчезнет после перезагрузки.";
inline constexpr const char* kNothingToUninstall = "Кварнел на этом компьютере не установлен: удалять нечего.";
inline constexpr const char* kUninstallNotElevated =
    "Кварнел не удалён: без прав администратора службу и её правила для сети не убрать. Запустите удаление ещё раз и "
    "разрешите изменения.";

// In the order they run.
enum class UninstallStep {
  Apps,          // the running app windows, closed as a takeover closes them
  Service,       // stopped (the tunnel goes with it), then deleted
  Filters,       // the filters of our sublayer, then the sublayer
  Policy,        // the "Kvarnel-" policy rules, then a resolver cache flush
  Routes,        // the tunnel's routes on the adapter "Ormesk"
  Driver,        // the Wintun driver, unless another program's adapter uses it
  Firewall,      // the rule "Кварнел"
  Shortcuts,     // Start menu and desktop
  Autostart,     // the Run value
  Update,        // the update folder
  Data,          // the service's and the app's own files, apart from what stays
  Program,       // the program directory, the running executable once it has exited
  Registration,  // the Uninstall key
};
inline constexpr int kUninstallStepCount = 13;
// "apps", "service", ... as in the log.
const char* stepName(UninstallStep s);

enum class Outcome {
  Nothing,  // it was not there
  Removed,
  Failed,
  Kept,  // left for the next run, because an earlier step failed (the executable and the
         // library beside it, the entry)
};

struct StepResult {
  UninstallStep step;
  Outcome outcome;
};

struct UninstallReport {
  std::vector<StepResult> steps;
  bool atRestart = false;  // the program directory goes at the next restart
  bool nothing() const;
  std::vector<UninstallStep> failed() const;
};

// Exit codes of "--uninstall". Steps left: kLeft, and bit 8 + N for step N (the low byte alone,
// all that some callers see of an exit code, still tells that something was left).
enum UninstallCode {
  kRemoved = 0,
  kNothingToRemove = 10,
  kDeclined = 11,
  kNotElevated = 12,
  kRemovedAtRestart = 13,
  kLeft = 0x20,
};
inline constexpr int kLeftShift = 8;
int uninstallCode(const UninstallReport& r);
// The last message for an exit code ("" for kDeclined).
std::string uninstallMessage(int code);

struct AppsClosed {
  int found = 0;
  int left = 0;
};

// What the removal reaches the system through, beside installEnv (environment, own path, service
// manager, sleep); defaults are the os/ calls. Tests replace fields.
struct UninstallEnv {
  std::function<bool(const std::string& question)> ask;
  std::function<void(const std::string& text, bool warning)> tell;
  std::function<bool()> elevated;
  std::function<base::Result<uint32_t>(const std::string& file, const std::string& parameters)> runElevated;
  std::function<AppsClosed()> closeApps;
  std::function<base::Result<os::FilterRemoval>()> removeFilters;
  std::function<os::PolicyRemoval()> removePolicy;
  std::function<bool()> flushCache;
  std::function<os::CommandOutput(std::chrono::milliseconds, const os::Command&)> run;
  std::function<base::Result<bool>(const std::string& dllPath)> deleteDriver;
  std::function<base::Result<bool>()> removeRunValue;
  std::function<base::Error(const std::string& dir)> removeAfterExit;
  std::function<base::Error(const std::string& path)> removeAtRestart;
  std::function<base::Error(const os::UninstallEntry&)> writeEntry;
  std::function<base::Result<bool>()> deleteEntry;
};
UninstallEnv& uninstallEnv();

// The entry as the installer writes it: name, version 1.0.0.<build>, icon, location, size, and
// the two removal commands.
os::UninstallEntry uninstallEntry();
// Writes the entry; a failure is logged ("install.register err=%v") and otherwise ignored.
void registerUninstall();

// The steps, in order, with no question and no elevation.
UninstallReport removeProgram();
// "--uninstall": the question (unless QUIET), the elevated removal (this process when it is
// elevated, else an elevated copy of it with "--uninstall --quiet"), the last message (unless
// QUIET). Returns the exit code.
int uninstallProgram(bool quiet);

}  // namespace program
