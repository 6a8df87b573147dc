// What the installation test asks inside its Wine prefix, one question per run; the answer goes
// to standard output. Started under the name "netsh.exe" it records its command line instead
// (the firewall calls reach it in place of the real netsh).
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "os/file.h"
#include "os/file_stream.h"
#include "os/instance.h"
#include "os/link_transport.h"
#include "os/win/shell.h"
#include "os/win/utf.h"
#include "program/link/app.h"

namespace {

void say(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int hello() {
  program::AppLink::Options o;
  char tmp[MAX_PATH];
  GetTempPathA(MAX_PATH, tmp);
  o.dataDir = tmp;
  o.dial = [] { return os::dialLink(os::defaultLinkName()); };
  program::AppLink link(std::move(o));
  auto r = link.exchange("hello", "", "", std::chrono::seconds(5));
  if (!r) {
    say("error " + r.err.message());
    return 1;
  }
  say("build " + std::to_string(r->build));
  link.dropLinkNow();
  return 0;
}

int service() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = scm ? OpenServiceW(scm, L"Kvarnel", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS) : nullptr;
  if (!s) {
    say("error " + std::to_string(GetLastError()));
    return 1;
  }
  std::vector<uint8_t> buf(8192);
  DWORD need = 0;
  auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (QueryServiceConfigW(s, qc, static_cast<DWORD>(buf.size()), &need)) {
    say("type " + std::to_string(qc->dwServiceType));
    say("start " + std::to_string(qc->dwStartType));
    say("errors " + std::to_string(qc->dwErrorControl));
    say("command " + os::win::narrow(qc->lpBinaryPathName));
    say("display " + os::win::narrow(qc->lpDisplayName));
    say("account " + os::win::narrow(qc->lpServiceStartName ? qc->lpServiceStartName : L""));
  }
  if (QueryServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, buf.data(), static_cast<DWORD>(buf.size()), &need)) {
    auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buf.data());
    say("description " + os::win::narrow(d->lpDescription ? d->lpDescription : L""));
  }
  if (QueryServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(), static_cast<DWORD>(buf.size()), &need)) {
    auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf.data());
    std::string line = "recovery reset=" + std::to_string(fa->dwResetPeriod);
    for (DWORD i = 0; i < fa->cActions; ++i)
      line += " " + std::to_string(fa->lpsaActions[i].Type) + ":" + std::to_string(fa->lpsaActions[i].Delay);
    say(line);
  } else {
    say("recovery error " + std::to_string(GetLastError()));
  }
  SERVICE_STATUS st{};
  if (QueryServiceStatus(s, &st)) say("state " + std::to_string(st.dwCurrentState));
  return 0;
}

// The app window: its process and the build of the executable behind it.
int window() {
  auto w = os::findTopWindow("OrmeskWindow");
  if (!w) {
    say("none");
    return 1;
  }
  HWND h = reinterpret_cast<HWND>(static_cast<uintptr_t>(w->hwnd));
  uint32_t pid = os::windowProcessId(*w);
  auto p = os::openWatched(pid);
  std::string path = p ? (*p)->imagePath().value : "";
  auto v = os::fileVersion(path);
  say("pid " + std::to_string(pid) + " build " + std::to_string(v ? v->build : 0) + " iconic " +
      std::to_string(IsIconic(h) ? 1 : 0) + " path " + path);
  return 0;
}

BOOL CALLBACK countOne(HWND h, LPARAM n) {
  wchar_t cls[64];
  if (GetClassNameW(h, cls, 64) && wcscmp(cls, L"OrmeskWindow") == 0) ++*reinterpret_cast<int*>(n);
  return TRUE;
}

// How many app windows there are.
int count() {
  int n = 0;
  EnumWindows(countOne, reinterpret_cast<LPARAM>(&n));
  say(std::to_string(n));
  return 0;
}

// A program of the user's that replaces DST with a copy of SRC whenever DST exists, for SECONDS;
// each outcome is counted: "copied N refused M (last error E)".
int swapLoop(const std::wstring& src, const std::wstring& dst, int seconds) {
  DWORD end = GetTickCount() + static_cast<DWORD>(seconds) * 1000;
  int copied = 0, refused = 0;
  DWORD last = 0;
  while (static_cast<int>(end - GetTickCount()) > 0) {
    if (GetFileAttributesW(dst.c_str()) != INVALID_FILE_ATTRIBUTES) {
      if (CopyFileW(src.c_str(), dst.c_str(), FALSE)) ++copied;
      else ++refused, last = GetLastError();
    }
    Sleep(1);
  }
  say("copied " + std::to_string(copied) + " refused " + std::to_string(refused) + " (last error " +
      std::to_string(last) + ")");
  return 0;
}

int minimize() {
  auto w = os::findTopWindow("OrmeskWindow");
  if (!w) return 1;
  ShowWindow(reinterpret_cast<HWND>(static_cast<uintptr_t>(w->hwnd)), SW_MINIMIZE);
  return 0;
}

// netsh.exe or powershell.exe: the command line goes to C:\netsh-calls.txt or C:\powershell-calls.txt.
// netsh keeps the firewall rule "Кварнел" as the file C:\netsh-rule (added, shown, deleted as the
// real one answers), and a script of "-f" is recorded line by line after the call.
int recordCall(const std::wstring& name, int argc, wchar_t** argv) {
  std::string stem = os::win::narrow(name.substr(0, name.size() - 4));
  std::string line = os::win::narrow(GetCommandLineW()) + "\n";
  std::vector<std::wstring> a(argv + 1, argv + argc);
  bool netsh = stem == "netsh";
  if (netsh && a.size() == 2 && a[0] == L"-f") {
    auto script = os::readFile(os::win::narrow(a[1]));
    line += script ? *script : "(unreadable script)\n";
  }
  if (os::appendFile("C:\\" + stem + "-calls.txt", line)) return 1;
  if (!netsh || a.size() < 5 || a[0] != L"advfirewall" || a[1] != L"firewall" || a[4] != L"name=Кварнел") return 0;
  bool there = os::fileExists("C:\\netsh-rule");
  if (a[2] == L"add") return os::writeFileWhole("C:\\netsh-rule", "1") ? 1 : 0;
  if (a[2] == L"show") return there ? 0 : 1;
  if (a[2] == L"delete") return there && !os::removeFile("C:\\netsh-rule") ? 0 : 1;
  return 0;
}

int runValue() {
  wchar_t buf[2048];
  DWORD size = sizeof buf;
  LONG rc = RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"Кварнел",
                         RRF_RT_REG_SZ, nullptr, buf, &size);
  if (rc != ERROR_SUCCESS) {
    say("none");
    return 1;
  }
  say(os::win::narrow(buf));
  return 0;
}

// The program's entry in the list of installed programs, one "name=value" a line.
int uninstallEntry() {
  const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kvarnel";
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &k) != ERROR_SUCCESS) {
    say("none");
    return 1;
  }
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD nameLen = 256, type = 0;
    BYTE data[4096];
    DWORD size = sizeof data;
    if (RegEnumValueW(k, i, name, &nameLen, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
    std::string v = type == REG_DWORD ? std::to_string(*reinterpret_cast<DWORD*>(data))
                                      : os::win::narrow(reinterpret_cast<wchar_t*>(data));
    say(os::win::narrow(std::wstring(name, nameLen)) + "=" + v);
  }
  RegCloseKey(k);
  return 0;
}

// Waits up to 30 s for a visible top window of this class (and title, when given).
HWND waitWindow(const wchar_t* cls, const wchar_t* title) {
  for (int i = 0; i < 300; ++i) {
    HWND h = FindWindowW(cls, title);
    if (h && IsWindowVisible(h)) return h;
    Sleep(100);
  }
  return nullptr;
}

void sayCentre(const std::string& what, const RECT& r) {
  say(what + " " + std::to_string((r.left + r.right) / 2) + " " + std::to_string((r.top + r.bottom) / 2));
}

// The window's close, as its title bar's button sends it.
int closeWindow() {
  auto w = os::findTopWindow("OrmeskWindow");
  if (!w) return 1;
  PostMessageW(reinterpret_cast<HWND>(static_cast<uintptr_t>(w->hwnd)), WM_CLOSE, 0, 0);
  return 0;
}

// A right click on the tray icon (the shell's callback, as Explorer sends it) opens the menu; the
// answer is the menu window's rectangle on the screen (Wine keeps a menu's items in its own
// process, so where each item is drawn is for the caller to tell).
int trayMenu() {
  auto w = os::findTopWindow("OrmeskWindow");
  if (!w) {
    say("none");
    return 1;
  }
  PostMessageW(reinterpret_cast<HWND>(static_cast<uintptr_t>(w->hwnd)), os::win::msgTray, 1, WM_RBUTTONUP);
  HWND m = waitWindow(L"#32768", nullptr);
  RECT r{};
  if (!m || !GetWindowRect(m, &r)) {
    say("no menu");
    return 1;
  }
  say("menu " + std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) + " " +
      std::to_string(r.bottom));
  return 0;
}

// The app's question box: its text, and the screen centre of the button that says yes.
int question() {
  HWND box = waitWindow(L"#32770", L"Кварнел");
  if (!box) {
    say("none");
    return 1;
  }
  std::string text;
  EnumChildWindows(box, [](HWND c, LPARAM l) -> BOOL {
    wchar_t cls[16] = {}, t[512] = {};
    GetClassNameW(c, cls, 16);
    GetWindowTextW(c, t, 512);
    auto* out = reinterpret_cast<std::string*>(l);
    if (lstrcmpiW(cls, L"Static") == 0 && os::win::narrow(t).size() > out->size()) *out = os::win::narrow(t);
    return TRUE;
  }, reinterpret_cast<LPARAM>(&text));
  for (char& c : text) if (c == '\n' || c == '\r') c = ' ';
  say("text " + text);
  HWND yes = GetDlgItem(box, IDOK);
  if (!yes) yes = GetDlgItem(box, IDYES);
  RECT r{};
  if (!yes || !GetWindowRect(yes, &r)) {
    say("no button");
    return 1;
  }
  sayCentre("yes", r);
  return 0;
}

}  // namespace

// The app window's client area on the screen and its DPI: where a click or a picture goes.
int client() {
  auto w = os::findTopWindow("OrmeskWindow");
  if (!w) {
    say("none");
    return 1;
  }
  HWND h = reinterpret_cast<HWND>(static_cast<uintptr_t>(w->hwnd));
  RECT r{};
  POINT o{0, 0};
  if (!GetClientRect(h, &r) || !ClientToScreen(h, &o)) {
    say("none");
    return 1;
  }
  say("client " + std::to_string(o.x) + " " + std::to_string(o.y) + " " + std::to_string(r.right) + " " +
      std::to_string(r.bottom) + " dpi " + std::to_string(GetDpiForWindow(h)));
  return 0;
}

int wmain(int argc, wchar_t** argv) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring me = self;
  std::wstring name = me.substr(me.find_last_of(L'\\') + 1);
  if (_wcsicmp(name.c_str(), L"netsh.exe") == 0 || _wcsicmp(name.c_str(), L"powershell.exe") == 0)
    return recordCall(name, argc, argv);
  std::wstring what = argc > 1 ? argv[1] : L"";
  if (what == L"hello") return hello();
  if (what == L"service") return service();
  if (what == L"window") return window();
  if (what == L"client") return client();
  if (what == L"minimize") return minimize();
  if (what == L"swap" && argc > 4) return swapLoop(argv[2], argv[3], _wtoi(argv[4]));
  if (what == L"count") return count();
  if (what == L"runvalue") return runValue();
  if (what == L"uninstall-entry") return uninstallEntry();
  if (what == L"close") return closeWindow();
  if (what == L"tray-menu") return trayMenu();
  if (what == L"question") return question();
  say("unknown question");
  return 2;
}
