#include "os/win/tray.h"

#include <shellapi.h>

#include <vector>

#include "os/win/shell.h"

namespace os::win {

static_assert(sizeof(NOTIFYICONDATAW) == 976, "the full notify-icon record");

std::wstring cutUnits(const std::wstring& s, size_t n) {
  if (s.size() <= n) return s;
  size_t k = n;
  if (k > 0 && s[k - 1] >= 0xD800 && s[k - 1] <= 0xDBFF) --k;  // a high surrogate without its pair
  return s.substr(0, k);
}

Tray::~Tray() {
  if (promoter_.joinable()) {
    promoter_.request_stop();
    wake_.notify_all();
    promoter_.join();
  }
}

UINT Tray::taskbarMessage() {
  std::lock_guard g(mu_);
  if (taskbarMsg_ == 0) taskbarMsg_ = RegisterWindowMessageW(L"TaskbarCreated");
  return taskbarMsg_;
}

NOTIFYICONDATAW Tray::record(UINT flags) const {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = wnd_;
  d.uID = 1;
  d.uFlags = flags;
  d.uCallbackMessage = msgTray;
  d.hIcon = icon_;
  std::wstring tip = cutUnits(tip_, 127);
  wcsncpy(d.szTip, tip.c_str(), 127);
  return d;
}

// The lock is never held across Shell_NotifyIconW: the call waits on the shell, and while it
// waits the thread handles messages sent to its windows, whose handlers may come back here.
bool Tray::add(HWND window, const std::wstring& tip) {
  (void)taskbarMessage();
  NOTIFYICONDATAW d;
  {
    std::lock_guard g(mu_);
    wnd_ = window;
    if (!icon_) {
      int px = GetSystemMetrics(SM_CXSMICON);
      icon_ = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, px, px, 0));
    }
    tip_ = tip;
    d = record(NIF_MESSAGE | NIF_ICON | NIF_TIP);
  }
  bool ok = Shell_NotifyIconW(NIM_ADD, &d) != FALSE;
  // "TaskbarCreated" also comes when the shell kept the icon (a DPI change): then it is updated.
  if (!ok) ok = Shell_NotifyIconW(NIM_MODIFY, &d) != FALSE;
  std::lock_guard g(mu_);
  shown_ = ok;
  return ok;
}

void Tray::setTip(const std::wstring& tip) {
  NOTIFYICONDATAW d;
  {
    std::lock_guard g(mu_);
    if (!shown_ || tip == tip_) return;
    tip_ = tip;
    d = record(NIF_TIP);
  }
  Shell_NotifyIconW(NIM_MODIFY, &d);
}

void Tray::remove() {
  NOTIFYICONDATAW d;
  {
    std::lock_guard g(mu_);
    if (!shown_) return;
    shown_ = false;
    d = record(0);
  }
  Shell_NotifyIconW(NIM_DELETE, &d);
}

bool Tray::note(const std::wstring& title, const std::wstring& text) {
  NOTIFYICONDATAW d;
  {
    std::lock_guard g(mu_);
    if (!shown_) return false;
    d = record(NIF_INFO);
  }
  std::wstring t = cutUnits(title, 63), x = cutUnits(text, 255);
  wcsncpy(d.szInfoTitle, t.c_str(), 63);
  wcsncpy(d.szInfo, x.c_str(), 255);
  return Shell_NotifyIconW(NIM_MODIFY, &d) != FALSE;
}

bool Tray::shown() const {
  std::lock_guard g(mu_);
  return shown_;
}

std::wstring Tray::tip() const {
  std::lock_guard g(mu_);
  return tip_;
}

void Tray::markAbsent() {
  std::lock_guard g(mu_);
  shown_ = false;
}

// The system's lower case (the C runtime's towlower leaves Cyrillic alone).
static std::wstring lower(std::wstring s) {
  if (!s.empty()) CharLowerBuffW(s.data(), static_cast<DWORD>(s.size()));
  return s;
}

bool promoteOnce(const std::wstring& key, const std::wstring& exeSuffix, const std::function<void()>& onPromoted,
                 bool& keyMissing) {
  keyMissing = false;
  HKEY root;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_ENUMERATE_SUB_KEYS, &root) != ERROR_SUCCESS) {
    keyMissing = true;
    return false;
  }
  std::vector<std::wstring> names;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD n = 256;
    LONG r = RegEnumKeyExW(root, i, name, &n, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r == ERROR_SUCCESS) names.emplace_back(name, n);
    else if (r != ERROR_MORE_DATA) break;
  }
  RegCloseKey(root);
  std::wstring suffix = lower(exeSuffix);
  for (auto& name : names) {
    HKEY k;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, (key + L"\\" + name).c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &k) !=
        ERROR_SUCCESS)
      continue;
    wchar_t path[2048];
    DWORD type = 0, size = sizeof path - sizeof(wchar_t);
    bool match = false;
    if (RegQueryValueExW(k, L"ExecutablePath", nullptr, &type, reinterpret_cast<BYTE*>(path), &size) ==
            ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
      std::wstring p = lower(std::wstring(path, size / sizeof(wchar_t)));
      while (!p.empty() && p.back() == L'\0') p.pop_back();
      match = p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
    if (match) {
      DWORD v = 0, vs = sizeof v, vt = 0;
      LONG r = RegQueryValueExW(k, L"IsPromoted", nullptr, &vt, reinterpret_cast<BYTE*>(&v), &vs);
      if (r != ERROR_SUCCESS || (vt != REG_DWORD && vt != REG_QWORD)) {
        DWORD one = 1;
        if (RegSetValueExW(k, L"IsPromoted", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one) ==
                ERROR_SUCCESS &&
            onPromoted)
          onPromoted();
      }
      RegCloseKey(k);
      return true;
    }
    RegCloseKey(k);
  }
  return false;
}

void Tray::promote(std::wstring exeSuffix, std::function<void()> onPromoted, std::chrono::milliseconds every) {
  if (promoter_.joinable()) {
    promoter_.request_stop();
    wake_.notify_all();
    promoter_.join();
  }
  promoter_ = std::jthread([this, exeSuffix = std::move(exeSuffix), onPromoted = std::move(onPromoted),
                            every](std::stop_token st) {
    for (int round = 0; round < 10; ++round) {
      {
        std::unique_lock lk(waitMu_);
        if (wake_.wait_for(lk, st, every, [] { return false; }) || st.stop_requested()) return;
      }
      bool missing = false;
      if (promoteOnce(L"Control Panel\\NotifyIconSettings", exeSuffix, onPromoted, missing) || missing) return;
    }
  });
}

}  // namespace os::win
