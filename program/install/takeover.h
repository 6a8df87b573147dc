#pragma once
// One app per log-on session: the instance lock, the search for the running app's window, and
// the takeover of an older build (install the current service, close the old app, continue).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "os/instance.h"

namespace program {

class AppLink;

inline constexpr const char* kInstanceLock = "Local\\Kvarnel";
inline constexpr const char* kTakeoverLock = "Local\\Kvarnel-takeover";
inline constexpr const char* kWindowClass = "OrmeskWindow";

inline constexpr const char* kStillStarting =
    "Кварнел уже запускается. Если на экране вопрос Windows об установке, ответьте «Да».\n\nЕсли программа так и не "
    "открылась, перезагрузите компьютер и запустите её снова.";
inline constexpr const char* kNotInstalledTakeover =
    "Новая версия Кварнела не установилась, прежняя осталась открытой.\n\nЗапустите этот файл ещё раз и на вопрос "
    "Windows ответьте «Да». Если не поможет, перезагрузите компьютер и запустите файл снова.";
inline constexpr const char* kNotClosed =
    "Новая версия Кварнела установлена, но прежнюю программу закрыть не удалось.\n\nПерезагрузите компьютер и откройте "
    "Кварнел: это будет уже новая версия.";
inline constexpr const char* kUnknownVersionQuestion =
    "Кварнел уже открыт, но определить его версию не удалось.\n\nЗакрыть его и запустить этот файл? Если VPN включён, "
    "он на минуту отключится.";

struct RunningWindow {
  os::AppWindow window;
  uint32_t pid = 0;
  std::unique_ptr<os::WatchedProcess> process;  // none when it could not be opened
  bool ours = false;
  int build = 0;  // 0: unknown
};

// What the takeover needs of the app: its link and the elevated installation; and of the system
// the instance lock and the running app's window (empty members: the real ones below).
struct TakeoverHost {
  AppLink* link = nullptr;
  std::function<bool(const std::string& extra)> elevatedInstall;
  std::function<bool()> confirm;  // default: confirmTakeover
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<bool()> takeInstance;
  // The takeover lock, held until firstInstance returns; null while another start holds it.
  std::function<std::unique_ptr<os::NamedMutex>()> takeoverLock;
  std::function<bool(std::chrono::milliseconds)> waitInstance;
  std::function<std::optional<RunningWindow>()> findWindow;
  std::function<bool(const RunningWindow&)> canClose;
  std::function<void(RunningWindow&)> closeWindow;
  std::function<void(const os::AppWindow&)> raise;
};

bool takeInstance();
bool waitInstance(std::chrono::milliseconds limit);
// Lets another process become the single instance.
void closeInstanceLock();

std::optional<RunningWindow> findWindow();
bool confirmTakeover();
bool canClose(const RunningWindow& w);
void closeWindow(RunningWindow& w);
// Run by the elevated installer with "--close-old".
void closeOldWindow();

// (continue as the app, message); an empty message means a quiet end.
std::pair<bool, std::string> firstInstance(TakeoverHost& h);
std::pair<bool, std::string> takeOver(RunningWindow& w, TakeoverHost& h);

}  // namespace program
