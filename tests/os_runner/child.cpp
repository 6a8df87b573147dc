// The command the runner tests start. Modes:
//   echo ARGS...   prints every argument it was given as hex, one a line (exact round trip)
//   exit N         prints "bye" on standard error and exits with N
//   flood N        writes N bytes of 'x'
//   hang           sleeps for ten minutes
//   spawn PIDFILE MODE   starts itself in MODE with the same output, writes the child's id to
//                  PIDFILE, prints "started" and exits
//   spawnhang PIDFILE    the same with a hanging child, then hangs itself
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <spawn.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

std::vector<std::string> args(int argc, char** argv) {
  std::vector<std::string> out;
#ifdef _WIN32
  // The runner hands a command line; what CommandLineToArgvW reads back is what a program sees.
  (void)argc;
  (void)argv;
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 0; i < n; ++i) {
    int len = WideCharToMultiByte(CP_UTF8, 0, w[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(len > 0 ? len - 1 : 0, '\0');
    if (len > 1) WideCharToMultiByte(CP_UTF8, 0, w[i], -1, s.data(), len, nullptr, nullptr);
    out.push_back(s);
  }
  LocalFree(w);
#else
  for (int i = 0; i < argc; ++i) out.push_back(argv[i]);
#endif
  return out;
}

long startSelf(const std::string& self, const std::string& mode) {
#ifdef _WIN32
  (void)self;
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring cmd = L"\"" + std::wstring(path) + L"\" " + std::wstring(mode.begin(), mode.end());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(path, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) return -1;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<long>(pi.dwProcessId);
#else
  std::string m = mode;
  char* av[] = {const_cast<char*>(self.c_str()), m.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, av, environ) != 0) return -1;
  return pid;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  auto a = args(argc, argv);
  if (a.size() < 2) return 2;
  const std::string& mode = a[1];
  if (mode == "echo") {
    for (size_t i = 2; i < a.size(); ++i) {
      for (unsigned char c : a[i]) std::printf("%02x", c);
      std::printf("\n");
    }
    return 0;
  }
  if (mode == "exit" && a.size() > 2) {
    std::fprintf(stderr, "bye");
    return std::atoi(a[2].c_str());
  }
  if (mode == "flood" && a.size() > 2) {
    std::string chunk(4096, 'x');
    for (long left = std::atol(a[2].c_str()); left > 0; left -= static_cast<long>(chunk.size())) {
      std::fwrite(chunk.data(), 1, left < static_cast<long>(chunk.size()) ? left : chunk.size(), stdout);
    }
    return 0;
  }
  if (mode == "hang") {
    std::this_thread::sleep_for(std::chrono::minutes(10));
    return 0;
  }
  if ((mode == "spawn" || mode == "spawnhang") && a.size() > 2) {
    long pid = startSelf(a[0], "hang");
    if (pid < 0) return 3;
    FILE* f = std::fopen(a[2].c_str(), "w");
    if (!f) return 4;
    std::fprintf(f, "%ld", pid);
    std::fclose(f);
    std::printf("started");
    std::fflush(stdout);
    if (mode == "spawnhang") std::this_thread::sleep_for(std::chrono::minutes(10));
    return 0;
  }
  return 2;
}
