// The hidden command runner against a child of our own: arguments arrive exactly as given, output
// and exit status come back, the output bound holds, and the limit kills a hanging command with
// everything it started.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#endif

#include "os/file.h"
#include "os/runner.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string childPath() {
#ifdef _WIN32
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring p(self, n);
  p = p.substr(0, p.find_last_of(L'\\') + 1) + L"runner_child.exe";
  int len = WideCharToMultiByte(CP_UTF8, 0, p.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(len - 1, '\0');
  WideCharToMultiByte(CP_UTF8, 0, p.c_str(), -1, out.data(), len, nullptr, nullptr);
  return out;
#else
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  std::string p(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return p.substr(0, p.rfind('/') + 1) + "runner_child";
#endif
}

os::Command child(std::vector<std::string> args) { return {childPath(), std::move(args)}; }

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Waits (generously) until the process with this id is gone.
bool processGone(long pid) {
  auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
#ifdef _WIN32
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) return true;
    DWORD w = WaitForSingleObject(h, 100);
    CloseHandle(h);
    if (w == WAIT_OBJECT_0) return true;
#else
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    // A killed process that nobody has reaped yet counts as gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(100ms);
#endif
  }
  return false;
}

long readPid(const std::string& file) {
  auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    auto t = os::readFile(file);
    if (t && !t->empty()) return std::stol(*t);
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

TEST(Runner, ArgumentsArriveExactlyAsGiven) {
  std::vector<std::string> args = {
      "plain",
      "with space",
      "",
      "say \"hi\"",
      "trailing\\",
      "trailing space\\",
      "C:\\Program Files\\x\\",
      "back\\\\\"quote",
      "\\\\server\\share",
      "tab\there",
      "new\nline",
      "name=Ormesk 2",
      "a&b|c;d>e<f^g%PATH%",
      "$ErrorActionPreference='Stop';\"$c $t\"",
      "Кварнел",
  };
  std::vector<std::string> withMode = {"echo"};
  withMode.insert(withMode.end(), args.begin(), args.end());
  auto r = os::outputWithin(60s, child(withMode));
  ASSERT_FALSE(r.err) << r.err.message();
  std::string want;
  for (auto& a : args) want += hex(a) + "\n";
  std::string got = r.output;
  // The C runtime of the child may write text-mode line ends.
  for (size_t p; (p = got.find("\r\n")) != std::string::npos;) got.erase(p, 1);
  EXPECT_EQ(got, want);
}

TEST(Runner, ExitStatusAndErrorOutput) {
  struct Case {
    std::vector<std::string> args;
    bool withErrors;
    std::string output, err;
  };
  std::vector<Case> cases = {
      {{"exit", "0"}, true, "bye", ""},
      {{"exit", "3"}, true, "bye", "exit status 3"},
      {{"exit", "3"}, false, "", "exit status 3"},
  };
  for (auto& c : cases) {
    auto cmd = child(c.args);
    cmd.withErrors = c.withErrors;
    auto r = os::outputWithin(60s, cmd);
    EXPECT_EQ(r.output, c.output) << c.args[1];
    EXPECT_EQ(base::text(r.err), c.err.empty() ? "<nil>" : c.err) << c.args[1];
  }
}

TEST(Runner, OutputIsKeptUpToItsBound) {
  // Far more than a pipe holds: the child must be drained past the bound, or it never ends.
  auto cmd = child({"flood", "600000"});
  cmd.outputBound = 1000;
  auto r = os::outputWithin(60s, cmd);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.output, std::string(1000, 'x'));
  cmd.outputBound = os::SafeBuf::kDefaultBound;
  r = os::outputWithin(60s, cmd);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.output.size(), 600000u);
}

TEST(Runner, LimitKillsAHangingCommandAndWhatItStarted) {
  testing_support::TempDir dir;
  std::string pidFile = dir.file("pid");
  auto start = Clock::now();
  // Long enough for a loaded Wine to start both processes before the limit.
  auto r = os::outputWithin(15s, child({"spawnhang", pidFile}));
  auto took = Clock::now() - start;
  EXPECT_EQ(base::text(r.err), "timeout");
  EXPECT_EQ(r.output, "");
  // Well before the child's own ten minutes.
  EXPECT_LT(took, 120s);
  long pid = readPid(pidFile);
  ASSERT_GT(pid, 0) << "the child never started its own";
  EXPECT_TRUE(processGone(pid)) << "the hanging grandchild " << pid << " outlived the limit";
}

TEST(Runner, WhatAFinishedCommandLeftRunningDoesNotHoldItsOutput) {
  testing_support::TempDir dir;
  std::string pidFile = dir.file("pid");
  auto start = Clock::now();
  // The grandchild holds the output pipe and would keep it open for ten minutes.
  auto r = os::outputWithin(240s, child({"spawn", pidFile}));
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.output, "started");
  EXPECT_LT(took, 120s) << "the runner waited for the grandchild";
  long pid = readPid(pidFile);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(processGone(pid));
}

TEST(Runner, StartFailuresAndEmptyCommands) {
  EXPECT_EQ(base::text(os::runHidden(10s, {})), "empty");
  auto r = os::outputWithin(10s, {childPath() + "-missing", {}});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message().rfind("start: ", 0), 0u) << r.err.message();
  EXPECT_FALSE(os::runHidden(60s, {childPath(), "exit", "0"}));
  EXPECT_EQ(base::text(os::runHidden(60s, {childPath(), "exit", "7"})), "exit status 7");
}

TEST(Runner, SeveralAtOnce) {
  // Concurrent commands must not hold each other's pipes open (a handle inherited by the wrong
  // child would keep a finished command waiting for its sibling).
  testing_support::TempDir dir;
  std::vector<std::thread> ts;
  std::vector<os::CommandOutput> out(4);
  auto start = Clock::now();
  ts.emplace_back([&] { out[0] = os::outputWithin(240s, child({"echo", "one"})); });
  ts.emplace_back([&] { out[1] = os::outputWithin(4s, child({"hang"})); });
  ts.emplace_back([&] { out[2] = os::outputWithin(240s, child({"echo", "two"})); });
  ts.emplace_back([&] { out[3] = os::outputWithin(240s, child({"exit", "1"})); });
  for (auto& t : ts) t.join();
  EXPECT_LT(Clock::now() - start, 120s);
  auto line = [](std::string s) {
    for (size_t p; (p = s.find("\r\n")) != std::string::npos;) s.erase(p, 1);
    return s;
  };
  EXPECT_EQ(line(out[0].output), hex("one") + "\n");
  EXPECT_EQ(base::text(out[1].err), "timeout");
  EXPECT_EQ(line(out[2].output), hex("two") + "\n");
  EXPECT_EQ(base::text(out[3].err), "exit status 1");
}

#ifndef _WIN32
TEST(Runner, AChildReapedElsewhereIsNoSuccess) {
  // With SIGCHLD ignored the kernel reaps children itself: the status is lost, and must not read
  // as a success (nor make the runner wait out its limit).
  struct sigaction old {}, ign {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ign, &old);
  auto start = Clock::now();
  auto r = os::outputWithin(120s, child({"exit", "0"}));
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(base::text(r.err), "exit status unknown");
  EXPECT_LT(Clock::now() - start, 60s);
}
#endif

#ifdef _WIN32
TEST(Runner, BareNamesComeFromTheSystemDirectoryOnly) {
  // A copy of the child in the current directory must not be what a bare name starts.
  auto r = os::outputWithin(10s, {"runner_child", {"exit", "0"}});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "start: runner_child not found");
  auto cmd = os::outputWithin(60s, {"cmd", {"/c", "exit", "5"}});
  EXPECT_EQ(base::text(cmd.err), "exit status 5");
}
#endif

}  // namespace
