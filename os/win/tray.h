#pragma once
// The notification-area icon: add, tooltip, balloons, remove, the "TaskbarCreated" message, and
// the promotion of our icon in the shell's per-icon settings so it stays on the taskbar.
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace os::win {

class Tray {
 public:
  Tray() = default;
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The number of "TaskbarCreated" (registered the first time).
  UINT taskbarMessage();
  // NIM_ADD with icon, tip and callback; whether the shell took it.
  bool add(HWND window, const std::wstring& tip);
  // NIM_MODIFY of the tip, only when it differs from the one last sent.
  void setTip(const std::wstring& tip);
  void remove();
  // A balloon (title cut to 63 units, text to 255); only while the icon is shown. Any thread.
  bool note(const std::wstring& title, const std::wstring& text);
  bool shown() const;
  // The tooltip last sent to the shell.
  std::wstring tip() const;
  // The shell lost the icon (it restarted): the next add is a fresh one.
  void markAbsent();
  // In the background: marks our entry in HKCU "Control Panel\NotifyIconSettings" as promoted
  // (IsPromoted = 1) unless the user set a value; 10 rounds 2 s apart. exeSuffix is matched
  // case-insensitively against the end of each entry's "ExecutablePath".
  void promote(std::wstring exeSuffix, std::function<void()> onPromoted,
               std::chrono::milliseconds every = std::chrono::seconds(2));

 private:
  NOTIFYICONDATAW record(UINT flags) const;

  mutable std::mutex mu_;
  HWND wnd_ = nullptr;
  HICON icon_ = nullptr;
  UINT taskbarMsg_ = 0;
  bool shown_ = false;
  std::wstring tip_;
  std::mutex waitMu_;
  std::condition_variable_any wake_;
  std::jthread promoter_;
};

// One round of the promotion over the entries under key (HKCU-relative); true when our entry
// was found (promoted now or left as the user set it), which ends the rounds.
bool promoteOnce(const std::wstring& key, const std::wstring& exeSuffix, const std::function<void()>& onPromoted,
                 bool& keyMissing);

// Cuts a UTF-16 text to at most n units without splitting a surrogate pair.
std::wstring cutUnits(const std::wstring& s, size_t n);

}  // namespace os::win
