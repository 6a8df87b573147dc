// The Windows bodies of the three roles, as far as they exist yet: the installer, the window, the
// single-instance check and the takeover come with their own units and replace the stand-ins here.
#include "hosts/win/roles.h"
#include "hosts/win/service_role.h"
#include "hosts/win/window/app_window.h"

#include <windows.h>
#include <shellapi.h>

#include <cwctype>

#include "client/log.h"
#include "os/file.h"
#include "os/win/cmdline.h"
#include "os/win/utf.h"
#include "program/build.h"
#include "program/entry.h"
#include "program/service/secret.h"

namespace kvexe {
namespace {

std::string envVar(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  return n > 0 && n < 32768 ? os::win::narrow(std::wstring_view(buf, n)) : "";
}

// The per-user directory: LOCALAPPDATA (or USERPROFILE\AppData\Local) joined with "Ormesk".
std::string installDir() {
  std::string base = envVar(L"LOCALAPPDATA");
  if (base.empty()) base = os::joinPath(os::joinPath(envVar(L"USERPROFILE"), "AppData"), "Local");
  return os::joinPath(base, "Ormesk");
}

base::Result<std::string> selfPath() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return base::fail("self");
  return os::win::narrow(std::wstring_view(buf.data(), n));
}

base::Error startProcess(const std::string& exe, const std::vector<std::string>& args) {
  std::wstring wexe = os::win::widen(exe);
  std::vector<std::wstring> wargs;
  for (auto& a : args) wargs.push_back(os::win::widen(a));
  std::wstring cmd = os::win::commandLine(wexe, wargs);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(wexe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return base::fail("start: error " + std::to_string(GetLastError()));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

bool samePath(const std::string& a, const std::string& b) {
  std::wstring x = os::win::widen(a), y = os::win::widen(b);
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::towlower(x[i]) != std::towlower(y[i])) return false;
  }
  return true;
}

// "--login" among the arguments after the program name.
bool loginStart() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; argv && i < argc; ++i) args.push_back(os::win::narrow(argv[i]));
  if (argv) LocalFree(argv);
  return program::parseCommandLine(args).login;
}

}  // namespace

void fillRoles() {
  program::notice = [](const std::string& text) {
    MessageBoxW(nullptr, os::win::widen(text).c_str(), L"Кварнел", 0x10030);
  };
  program::Roles& r = program::roles();
  r.runService = runServiceRole;
  program::AppHost& a = r.app;
  a.installDir = installDir;
  a.machineID = program::machineID;
  a.selfPath = selfPath;
  a.samePath = samePath;
  a.startProcess = startProcess;
  // The installation check proper comes with the installer; until then a current service must
  // answer "hello" already.
  a.ensureService = [] {
    auto* link = program::appLink();
    if (!link) return false;
    auto r = link->exchange("hello", "", "", std::chrono::seconds(5));
    return r.ok() && r->build >= program::buildNumber;
  };
  a.runWindow = [](const std::function<void()>& stopWatch) {
    WindowStart s;
    s.login = loginStart();
    s.link = program::appLink();
    s.stopWatch = stopWatch;
    runAppWindow(s);
  };
  a.programExe = [] {
    auto self = selfPath();
    return self ? *self : std::string();
  };
}

}  // namespace kvexe
