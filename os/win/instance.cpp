#include <windows.h>
#include <shellapi.h>

#include <vector>

#include "os/instance.h"
#include "os/uninstall.h"
#include "os/win/cmdline.h"
#include "os/win/shell_exec.h"
#include "os/win/utf.h"

namespace os {
namespace {

base::Error lastError(const char* what) { return base::fail(std::string(what) + ": error " + std::to_string(GetLastError())); }

class WinMutex : public NamedMutex {
 public:
  explicit WinMutex(HANDLE h) : h_(h) {}
  ~WinMutex() override { CloseHandle(h_); }

 private:
  HANDLE h_;
};

class WinProcess : public WatchedProcess {
 public:
  explicit WinProcess(HANDLE h) : h_(h) {}
  ~WinProcess() override { CloseHandle(h_); }
  bool running() override { return WaitForSingleObject(h_, 0) == WAIT_TIMEOUT; }
  bool waitExit(std::chrono::milliseconds limit) override {
    return WaitForSingleObject(h_, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  }
  base::Result<std::string> imagePath() override {
    wchar_t buf[1024];
    DWORD n = 1024;
    if (!QueryFullProcessImageNameW(h_, 0, buf, &n)) return lastError("path");
    return win::narrow(std::wstring_view(buf, n));
  }

 private:
  HANDLE h_;
};

HWND hwndOf(const AppWindow& w) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(w.hwnd)); }

std::wstring fullPath(const std::wstring& p) {
  DWORD n = GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
  if (n == 0) return p;
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(p.c_str(), n, out.data(), nullptr);
  if (n == 0 || n >= out.size()) return p;
  out.resize(n);
  return out;
}

}  // namespace

base::Result<std::unique_ptr<NamedMutex>> createNamedMutex(const std::string& name) {
  HANDLE h = CreateMutexW(nullptr, FALSE, win::widen(name).c_str());
  DWORD e = GetLastError();
  if (e == ERROR_ALREADY_EXISTS || e == ERROR_ACCESS_DENIED) {
    if (h) CloseHandle(h);
    return base::fail(e == ERROR_ACCESS_DENIED ? "denied" : "exists");
  }
  if (!h) return std::unique_ptr<NamedMutex>(new NamedMutex);  // any other failure: go on as the holder
  return std::unique_ptr<NamedMutex>(new WinMutex(h));
}

std::optional<AppWindow> findTopWindow(const std::string& className) {
  HWND h = FindWindowW(win::widen(className).c_str(), nullptr);
  if (!h) return std::nullopt;
  return AppWindow{static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h))};
}

uint32_t windowProcessId(const AppWindow& w) {
  DWORD pid = 0;
  if (!GetWindowThreadProcessId(hwndOf(w), &pid)) return 0;
  return pid;
}

bool postDestroy(const AppWindow& w) { return PostMessageW(hwndOf(w), WM_DESTROY, 0, 0); }

void raiseWindow(const AppWindow& w) {
  ShowWindow(hwndOf(w), SW_RESTORE);
  SetForegroundWindow(hwndOf(w));
}

base::Result<std::unique_ptr<WatchedProcess>> openWatched(uint32_t pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return lastError("open");
  return std::unique_ptr<WatchedProcess>(new WinProcess(h));
}

bool canTerminate(uint32_t pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (!h) return false;
  CloseHandle(h);
  return true;
}

base::Error terminateProcess(uint32_t pid, std::chrono::milliseconds limit, bool& gone) {
  gone = false;
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (!h) return lastError("open");
  base::Error e;
  if (!TerminateProcess(h, 0)) e = lastError("terminate");
  gone = WaitForSingleObject(h, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  CloseHandle(h);
  return e;
}

base::Result<FileVersion> fileVersion(const std::string& path) {
  std::wstring p = win::widen(path);
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(p.c_str(), &ignored);
  if (size == 0) return lastError("version size");
  std::vector<uint8_t> data(size);
  if (!GetFileVersionInfoW(p.c_str(), 0, size, data.data())) return lastError("version");
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) || !fixed || len < sizeof *fixed)
    return base::fail("version: no fixed info");
  wchar_t* product = nullptr;
  if (!VerQueryValueW(data.data(), L"\\StringFileInfo\\040904B0\\ProductName", reinterpret_cast<void**>(&product), &len) ||
      !product)
    return base::fail("version: no product name");
  FileVersion v;
  v.build = static_cast<int>(fixed->dwFileVersionLS & 0xffff);
  v.product = win::narrow(std::wstring_view(product, len > 0 && product[len - 1] == 0 ? len - 1 : len));
  return v;
}

bool askYesNo(const std::string& caption, const std::string& text, unsigned type) {
  return MessageBoxW(nullptr, win::widen(text).c_str(), win::widen(caption).c_str(), type) == IDYES;
}

bool runElevated(const std::string& file, const std::string& parameters, std::chrono::milliseconds limit) {
  auto code = runElevatedCode(file, parameters, limit);
  return code && *code == 0;
}

base::Error startDetached(const std::string& exe, const std::vector<std::string>& args) {
  std::wstring wexe = win::widen(exe);
  std::vector<std::wstring> wargs;
  for (auto& a : args) wargs.push_back(win::widen(a));
  std::wstring cmd = win::commandLine(wexe, wargs);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(wexe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return lastError("start");
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

bool samePath(const std::string& a, const std::string& b) {
  std::wstring x = fullPath(win::widen(a)), y = fullPath(win::widen(b));
  return CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()), TRUE) ==
         CSTR_EQUAL;
}

base::Result<std::string> selfPath() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return base::fail("self");
  return win::narrow(std::wstring_view(buf.data(), n));
}

}  // namespace os
