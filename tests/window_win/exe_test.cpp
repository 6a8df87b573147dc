// Кварнел.exe started as the app, in a network namespace without any way out: it says "hello" to
// the service (a stand-in on the service's own pipe), opens its window, keeps polling the service,
// hides to the tray when closed, and tells the service it leaves when the window is destroyed.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "os/file.h"
#include "os/link_transport.h"
#include "os/win/shell.h"
#include "os/win/utf.h"
#include "tests/support/temp_dir.h"
#include "tests/window_win/app_fixture.h"

namespace {

using namespace std::chrono_literals;
using wintest::waitFor;

std::wstring exePath() {
  std::wstring p = os::win::widen(KV_EXE);  // the build tree's path, seen through drive Z:
  for (auto& c : p)
    if (c == L'/') c = L'\\';
  return L"Z:" + p;
}

// The per-user directory and the program files both in the test's directory.
std::wstring environmentWith(const std::wstring& dir) {
  std::wstring out;
  LPWCH env = GetEnvironmentStringsW();
  for (LPWCH p = env; *p; p += wcslen(p) + 1) {
    std::wstring var = p;
    if (_wcsnicmp(var.c_str(), L"LOCALAPPDATA=", 13) == 0 || _wcsnicmp(var.c_str(), L"ProgramFiles=", 13) == 0 ||
        _wcsnicmp(var.c_str(), L"ProgramW6432=", 13) == 0)
      continue;
    out += var;
    out += L'\0';
  }
  FreeEnvironmentStringsW(env);
  // Wine sets a 64-bit process's ProgramFiles from ProgramW6432.
  for (const wchar_t* name : {L"LOCALAPPDATA=", L"ProgramFiles=", L"ProgramW6432="}) {
    out += name + dir;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

struct Window {
  HWND hwnd = nullptr;
  DWORD pid = 0;
};

BOOL CALLBACK findOurs(HWND h, LPARAM l) {
  auto* w = reinterpret_cast<Window*>(l);
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  wchar_t cls[64] = {};
  GetClassNameW(h, cls, 64);
  if (pid == w->pid && std::wstring(cls) == L"OrmeskWindow") {
    w->hwnd = h;
    return FALSE;
  }
  return TRUE;
}

class ExeApp : public ::testing::TestWithParam<bool> {};

TEST_P(ExeApp, OpensTheWindowPollsAndLeavesWhenDestroyed) {
  const bool login = GetParam();
  wintest::LinkStandIn service(os::defaultLinkName());
  ASSERT_TRUE(service.listening()) << "the service's pipe is taken";
  testing_support::TempDir dir;
  // Only the installed copy runs the window (a copy elsewhere hands over to it): the executable
  // goes where the program directory of this environment is.
  std::wstring programDir = os::win::widen(dir.path()) + L"\\Кварнел";
  ASSERT_TRUE(CreateDirectoryW(programDir.c_str(), nullptr)) << GetLastError();
  std::wstring exe = programDir + L"\\Кварнел.exe";
  ASSERT_TRUE(CopyFileW(exePath().c_str(), exe.c_str(), TRUE)) << GetLastError();
  std::wstring cmd = L"\"" + exe + L"\"" + (login ? L" --login" : L"");
  std::wstring env = environmentWith(os::win::widen(dir.path()));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                             env.data(), nullptr, &si, &pi))
      << GetLastError();
  Window w;
  w.pid = pi.dwProcessId;
  bool found = waitFor([&] {
    EnumWindows(findOurs, reinterpret_cast<LPARAM>(&w));
    return w.hwnd != nullptr;
  }, 120s);
  if (!found) {
    TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    auto log = os::readFile(os::joinPath(os::joinPath(dir.path(), "Ormesk"), "vpn.log"));
    FAIL() << "no OrmeskWindow of the app appeared within 120 s; its log:\n" << log.value;
  }
  wchar_t title[64] = {};
  GetWindowTextW(w.hwnd, title, 64);
  EXPECT_EQ(os::win::narrow(title), "Кварнел");
  // "--login" with a tray icon starts hidden; otherwise the window shows.
  if (login) {
    Sleep(500);
    EXPECT_FALSE(IsWindowVisible(w.hwnd));
  } else {
    EXPECT_TRUE(waitFor([&] { return IsWindowVisible(w.hwnd) != FALSE; }));
  }
  // "hello", then a "state" every 3 s.
  int seen = service.answers;
  EXPECT_TRUE(waitFor([&] { return service.answers >= seen + 2; }, 60s)) << "the app does not poll the service";
  // Closing with the tray icon only hides.
  PostMessageW(w.hwnd, WM_CLOSE, 0, 0);
  EXPECT_TRUE(waitFor([&] { return !IsWindowVisible(w.hwnd); }));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "closing ended the app";
  // Destroyed (as the self-update does it): the app leaves and ends.
  PostMessageW(w.hwnd, os::win::msgClose, 0, 0);
  DWORD waited = WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 99;
  GetExitCodeProcess(pi.hProcess, &code);
  if (waited != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  ASSERT_EQ(waited, WAIT_OBJECT_0) << "the app did not end within 60 s of its window's destruction";
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(service.ops.callsOf("leave").size(), 1u) << "the service was not told that the app left";
}

INSTANTIATE_TEST_SUITE_P(Start, ExeApp, ::testing::Values(false, true),
                         [](const auto& i) { return std::string(i.param ? "AtLogon" : "ByTheUser"); });

}  // namespace
