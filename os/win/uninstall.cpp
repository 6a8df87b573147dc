#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <memory>

#include "os/uninstall.h"
#include "os/win/shell_exec.h"
#include "os/win/utf.h"

namespace os {
namespace {

const wchar_t* kUninstallRoot = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

base::Error regError(const std::string& what, LONG rc) { return base::fail(what + ": error " + std::to_string(rc)); }
base::Error lastError(const char* what) { return base::fail(std::string(what) + ": error " + std::to_string(GetLastError())); }

std::wstring systemDir() {
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"";
  return std::wstring(sys, n);
}

uint64_t treeBytesW(const std::wstring& dir, int depth) {
  if (depth > 32) return 0;
  uint64_t sum = 0;
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return 0;
  do {
    std::wstring name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) sum += treeBytesW(dir + L"\\" + name, depth + 1);
    else sum += (uint64_t(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
  } while (FindNextFileW(find, &fd));
  FindClose(find);
  return sum;
}

DWORD parentPid() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  DWORD me = GetCurrentProcessId(), parent = 0;
  for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) {
    if (pe.th32ProcessID == me) {
      parent = pe.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snap);
  return parent;
}

// The unelevated copy that started this one waits for its exit code, and runs from the same
// folder: it gets a copy of the pipe's end too, so the helper waits for both.
void shareWithParent(HANDLE w, const std::wstring& dir) {
  DWORD pid = parentPid();
  if (pid == 0) return;
  HANDLE p = OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!p) return;
  wchar_t buf[1024];
  DWORD n = 1024;
  if (QueryFullProcessImageNameW(p, 0, buf, &n)) {
    std::wstring image(buf, n);
    size_t slash = image.find_last_of(L'\\');
    std::wstring folder = slash == std::wstring::npos ? L"" : image.substr(0, slash);
    HANDLE copy = nullptr;
    if (CompareStringOrdinal(folder.c_str(), static_cast<int>(folder.size()), dir.c_str(), static_cast<int>(dir.size()),
                             TRUE) == CSTR_EQUAL) {
      DuplicateHandle(GetCurrentProcess(), w, p, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    }
  }
  CloseHandle(p);
}

}  // namespace

base::Error writeUninstallEntry(const std::string& key, const UninstallEntry& e) {
  HKEY k = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kUninstallRoot) + win::widen(key)).c_str(), 0, nullptr, 0,
                            KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &k, nullptr);
  if (rc != ERROR_SUCCESS) return regError("create", rc);
  base::Error first;
  auto text = [&](const wchar_t* name, const std::string& value) {
    std::wstring v = win::widen(value);
    LONG r = RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                            static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
    if (r != ERROR_SUCCESS && !first) first = regError("set " + win::narrow(name), r);
  };
  auto number = [&](const wchar_t* name, DWORD value) {
    LONG r = RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    if (r != ERROR_SUCCESS && !first) first = regError("set " + win::narrow(name), r);
  };
  text(L"DisplayName", e.displayName);
  text(L"DisplayVersion", e.displayVersion);
  text(L"DisplayIcon", e.displayIcon);
  text(L"InstallLocation", e.installLocation);
  text(L"UninstallString", e.uninstallString);
  text(L"QuietUninstallString", e.quietUninstallString);
  number(L"EstimatedSize", e.estimatedSizeKiB);
  number(L"NoModify", 1);
  number(L"NoRepair", 1);
  RegCloseKey(k);
  return first;
}

base::Result<bool> deleteUninstallEntry(const std::string& key) {
  LONG rc = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kUninstallRoot) + win::widen(key)).c_str(), KEY_WOW64_64KEY, 0);
  if (rc == ERROR_SUCCESS) return true;
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  return regError("delete", rc);
}

bool processElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION el{};
  DWORD got = 0;
  bool ok = GetTokenInformation(token, TokenElevation, &el, sizeof el, &got) && el.TokenIsElevated;
  CloseHandle(token);
  return ok;
}

base::Result<uint32_t> runElevatedCode(const std::string& file, const std::string& parameters,
                                       std::chrono::milliseconds limit) {
  std::wstring f = win::widen(file), p = win::widen(parameters);
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof sei;
  sei.fMask = SEE_MASK_NOCLOSEPROCESS;
  sei.lpVerb = L"runas";
  sei.lpFile = f.c_str();
  sei.lpParameters = p.c_str();
  sei.nShow = 0;
  if (!win::shellExecute(sei)) return lastError("runas");
  if (!sei.hProcess) return base::fail("runas: no process");
  bool ended = WaitForSingleObject(sei.hProcess, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  DWORD code = 0;
  bool read = GetExitCodeProcess(sei.hProcess, &code);
  CloseHandle(sei.hProcess);
  if (!ended) return base::fail("timeout");
  if (!read) return base::fail("exit code");
  return static_cast<uint32_t>(code);
}

base::Result<bool> deleteWintunDriver(const std::string& dllPath) {
  std::wstring p = win::widen(dllPath);
  if (GetFileAttributesW(p.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  HMODULE dll = LoadLibraryExW(p.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!dll) return lastError("load");
  // From Wintun's documented API: no arguments, nonzero on success.
  using DeleteDriverFn = BOOL(WINAPI*)();
  auto fn = reinterpret_cast<DeleteDriverFn>(reinterpret_cast<void*>(GetProcAddress(dll, "WintunDeleteDriver")));
  base::Result<bool> out = false;
  if (fn) out = fn() ? base::Result<bool>(true) : base::Result<bool>(lastError("delete driver"));
  FreeLibrary(dll);
  return out;
}

base::Result<bool> removeRunValue(const std::string& name) {
  HKEY k = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE | KEY_QUERY_VALUE, &k);
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS) return regError("open", rc);
  rc = RegDeleteValueW(k, win::widen(name).c_str());
  RegCloseKey(k);
  if (rc == ERROR_SUCCESS) return true;
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  return regError("delete", rc);
}

base::Error removeDirAfterExit(const std::string& dir) {
  std::wstring d = win::widen(dir);
  while (!d.empty() && (d.back() == L'\\' || d.back() == L'/')) d.pop_back();
  // The path goes into cmd's own command language: anything that means something there, or that
  // is not a plain absolute path, is refused (the caller falls back to removal at restart).
  if (d.size() < 4 || d[1] != L':' || d[2] != L'\\') return base::fail("path");
  for (wchar_t c : d) {
    if (c < 0x20 || std::wstring_view(L"\"%^&|<>()!").find(c) != std::wstring_view::npos) return base::fail("path");
  }
  std::wstring sys = systemDir();
  if (sys.empty()) return lastError("system directory");
  std::wstring q = L"\"" + d + L"\"", qs = L"\"" + d + L"\\\"";
  // set /p returns when the pipe ends, that is when this process has gone; then tries a second
  // apart while the system lets go of the executable's image. Each "if" holds the rest of the
  // line, so the tries stop once the folder is gone. No loops or blocks: Wine's cmd reads those
  // differently.
  std::wstring line = L"cmd.exe /d /q /s /c \"set /p x= & rd /s /q " + q + L" 2>nul";
  for (int i = 0; i < 30; ++i) line += L" & if exist " + qs + L" ping -n 2 127.0.0.1 >nul & rd /s /q " + q + L" 2>nul";
  line += L"\"";

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &inherit, 0)) return lastError("pipe");
  SetHandleInformation(w, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) {
    CloseHandle(r);
    CloseHandle(w);
    return lastError("nul");
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = r;
  si.StartupInfo.hStdOutput = nul;
  si.StartupInfo.hStdError = nul;
  HANDLE handed[2] = {r, nul};
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::unique_ptr<char[]> attrMem(new char[attrSize]);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrMem.get());
  bool haveAttrs = InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                   UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed, sizeof handed,
                                             nullptr, nullptr);
  if (haveAttrs) si.lpAttributeList = attrs;
  std::wstring exe = sys + L"\\cmd.exe";
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_NO_WINDOW | (haveAttrs ? EXTENDED_STARTUPINFO_PRESENT : 0);
  // Out of any job of ours, so that the helper outlives this process; the current directory is
  // the system's, never the folder it removes.
  BOOL started = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, flags | CREATE_BREAKAWAY_FROM_JOB,
                                nullptr, sys.c_str(), &si.StartupInfo, &pi);
  if (!started)
    started = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, sys.c_str(), &si.StartupInfo, &pi);
  DWORD err = GetLastError();
  if (haveAttrs) DeleteProcThreadAttributeList(attrs);
  CloseHandle(r);
  CloseHandle(nul);
  if (!started) {
    CloseHandle(w);
    SetLastError(err);
    return lastError("start");
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  shareWithParent(w, d);
  // W stays open on purpose: the system closes it when this process ends, and that is the signal.
  return {};
}

base::Error removeAtRestart(const std::string& path) {
  if (!MoveFileExW(win::widen(path).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) return lastError("delay");
  return {};
}

uint64_t treeBytes(const std::string& dir) { return treeBytesW(win::widen(dir), 0); }

}  // namespace os
