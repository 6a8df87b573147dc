// Кварнел.exe --service started from a console, not by the service control manager: the
// dispatcher fails (1063), the service directory's log says so, and the process ends.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "os/file.h"
#include "os/win/utf.h"
#include "tests/support/temp_dir.h"

namespace {

std::wstring exePath() {
  std::wstring p = os::win::widen(KV_EXE);  // the build tree's path, seen through drive Z:
  for (auto& c : p)
    if (c == L'/') c = L'\\';
  return L"Z:" + p;
}

// The current environment with ProgramData replaced.
std::wstring environmentWith(const std::wstring& programData) {
  std::wstring out;
  LPWCH env = GetEnvironmentStringsW();
  for (LPWCH p = env; *p; p += wcslen(p) + 1) {
    std::wstring var = p;
    if (_wcsnicmp(var.c_str(), L"ProgramData=", 12) == 0) continue;
    out += var;
    out += L'\0';
  }
  FreeEnvironmentStringsW(env);
  out += L"ProgramData=" + programData;
  out += L'\0';
  out += L'\0';
  return out;
}

TEST(ServiceRole, OutsideTheServiceManagerLogsAndEnds) {
  testing_support::TempDir dir;
  std::wstring exe = exePath();
  std::wstring cmd = L"\"" + exe + L"\" --service";
  std::wstring env = environmentWith(os::win::widen(dir.path()));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, env.data(),
                             nullptr, &si, &pi))
      << GetLastError();
  DWORD waited = WaitForSingleObject(pi.hProcess, 120000);
  DWORD code = 99;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  ASSERT_EQ(waited, WAIT_OBJECT_0) << "waited 120 s for --service to end";
  EXPECT_EQ(code, 0u);
  auto log = os::readFile(os::joinPath(os::joinPath(dir.path(), "Kvarnel"), "vpn.log"));
  ASSERT_TRUE(log.ok()) << log.err.message();
  EXPECT_NE(log->find(" svc.run err=service dispatcher: error 1063\n"), std::string::npos) << *log;
}

}  // namespace
