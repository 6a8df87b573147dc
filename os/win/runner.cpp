#include <windows.h>

#include <memory>

#include "os/runner.h"
#include "os/win/cmdline.h"
#include "os/win/utf.h"

namespace os {
namespace {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h) CloseHandle(h);
    h = nullptr;
  }
};

base::Error sysFail(const char* what) { return base::fail(std::string(what) + ": error " + std::to_string(GetLastError())); }

bool isFile(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// A bare name is taken from the system directory only: the service runs as the local system
// account, and the current or the program's directory must not decide what it starts.
base::Result<std::wstring> resolveProgram(const std::string& program) {
  std::wstring p = win::widen(program);
  if (p.find_first_of(L"\\/:") != std::wstring::npos) return p;
  if (p.find(L'.') == std::wstring::npos) p += L".exe";
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return sysFail("start: system directory");
  std::wstring dir(sys, n);
  for (const wchar_t* sub : {L"\\", L"\\WindowsPowerShell\\v1.0\\"}) {
    std::wstring full = dir + sub + p;
    if (isFile(full)) return full;
  }
  return base::fail("start: " + program + " not found");
}

// Reads what the pipe holds now without blocking; false once the pipe has no writer left.
bool drainAvailable(HANDLE pipe, SafeBuf& out) {
  char buf[16384];
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) return false;
    if (avail == 0) return true;
    DWORD got = 0;
    if (!ReadFile(pipe, buf, avail < sizeof buf ? avail : sizeof buf, &got, nullptr)) return false;
    out.write(std::string_view(buf, got));
  }
}

}  // namespace

CommandOutput outputWithin(std::chrono::milliseconds limit, const Command& cmd) {
  auto prog = resolveProgram(cmd.program);
  if (!prog) return {"", prog.err};
  std::vector<std::wstring> args;
  for (auto& a : cmd.args) args.push_back(win::widen(a));
  std::wstring line = win::commandLine(*prog, args);

  // Only the child's ends are inheritable, and only they are handed to it (the handle list), so a
  // command started at the same time on another thread never holds this one's pipe open.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &inherit, 65536)) return {"", sysFail("start: pipe")};
  Handle readEnd(r), writeEnd(w);
  SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0);
  Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr));
  if (!nul.h) return {"", sysFail("start: nul")};

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.h;
  si.StartupInfo.hStdOutput = writeEnd.h;
  si.StartupInfo.hStdError = cmd.withErrors ? writeEnd.h : nul.h;
  HANDLE handed[2] = {writeEnd.h, nul.h};
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::unique_ptr<char[]> attrMem(new char[attrSize]);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrMem.get());
  bool haveAttrs = InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                   UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed, sizeof handed,
                                             nullptr, nullptr);
  if (haveAttrs) si.lpAttributeList = attrs;

  // The job ends the whole tree at the limit, and on our own exit (kill on close) should this
  // process die while a command runs.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job.h) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION lim{};
    lim.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &lim, sizeof lim)) job.reset();
  }

  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                (haveAttrs ? EXTENDED_STARTUPINFO_PRESENT : 0);
  BOOL started = CreateProcessW(prog->c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                &si.StartupInfo, &pi);
  DWORD startErr = GetLastError();
  if (haveAttrs) DeleteProcThreadAttributeList(attrs);
  if (!started) return {"", base::fail("start: error " + std::to_string(startErr))};
  Handle process(pi.hProcess), thread(pi.hThread);
  if (job.h && !AssignProcessToJobObject(job.h, process.h)) job.reset();
  ResumeThread(thread.h);
  // Our copy of the write end must go, or the pipe never reports its end.
  writeEnd.reset();
  nul.reset();

  // One thread polls the pipe and waits on the process in short steps: no reader can be left
  // blocked on a pipe that something the command started still holds open.
  SafeBuf out(cmd.outputBound);
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return d.count() > 0 ? static_cast<DWORD>(d.count()) : 0;
  };
  bool open = true, ended = false;
  for (;;) {
    if (open) open = drainAvailable(readEnd.h, out);
    DWORD ms = left();
    if (WaitForSingleObject(process.h, open ? (ms < 20 ? ms : 20) : ms) == WAIT_OBJECT_0) {
      ended = true;
      break;
    }
    if (left() == 0) break;
  }
  // At the limit the whole tree goes; after a normal end, whatever it left behind.
  if (job.h) TerminateJobObject(job.h, 1);
  if (!ended) {
    TerminateProcess(process.h, 1);
    WaitForSingleObject(process.h, 5000);
    return {"", base::fail("timeout")};
  }
  while (open && left() > 0) {
    open = drainAvailable(readEnd.h, out);
    if (open) Sleep(5);
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.h, &code)) return {out.text(), sysFail("wait")};
  if (code != 0) return {out.text(), base::fail("exit status " + std::to_string(code))};
  return {out.text(), {}};
}

}  // namespace os
