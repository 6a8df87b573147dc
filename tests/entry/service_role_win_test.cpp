// Кварнел.exe --service started from a console, not by the service control manager: the
// dispatcher fails (1063), the service directory's log says so, and the process ends.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "os/file.h"
#include "os/service_dir.h"
#include "os/win/utf.h"

namespace {

std::wstring exePath() {
  std::wstring p = os::win::widen(KV_EXE);  // the build tree's path, seen through drive Z:
  for (auto& c : p)
    if (c == L'/') c = L'\\';
  return L"Z:" + p;
}

TEST(ServiceRole, OutsideTheServiceManagerLogsAndEnds) {
  // The system's service directory (the environment does not move it): this run's lines are what
  // the log gains.
  std::string logPath = os::joinPath(os::serviceDir(), "vpn.log");
  size_t before = 0;
  if (auto old = os::readFile(logPath)) before = old->size();
  std::wstring exe = exePath();
  std::wstring cmd = L"\"" + exe + L"\" --service";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      << GetLastError();
  DWORD waited = WaitForSingleObject(pi.hProcess, 120000);
  DWORD code = 99;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  ASSERT_EQ(waited, WAIT_OBJECT_0) << "waited 120 s for --service to end";
  EXPECT_EQ(code, 0u);
  auto log = os::readFile(logPath);
  ASSERT_TRUE(log.ok()) << log.err.message();
  ASSERT_GE(log->size(), before);
  EXPECT_NE(log->find(" svc.run err=service dispatcher: error 1063\n", before), std::string::npos) << *log;
}

}  // namespace
