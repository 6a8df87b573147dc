#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/runner.h"

extern char** environ;

namespace os {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int v) : fd(v) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// Reads what the pipe holds now; false at its end.
bool drainAvailable(int fd, SafeBuf& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.write(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

int msLeft(std::chrono::steady_clock::time_point deadline) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return d.count() > 0 ? static_cast<int>(d.count() > 1 << 30 ? 1 << 30 : d.count()) : 0;
}

// Whether the child has ended, leaving it unreaped so that its id (and its group's) stays ours
// until the group is killed.
// ECHILD: somebody else reaped it (SIGCHLD ignored, or a wait for any child elsewhere); it has
// ended, with a status nobody can tell.
bool ended(pid_t pid, bool& lost) {
  for (;;) {
    siginfo_t info{};
    int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0) return info.si_pid == pid;
    if (errno == EINTR) continue;
    lost = errno == ECHILD;
    return lost;
  }
}

// The exit status, or -1 when it was reaped elsewhere.
int reap(pid_t pid) {
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

CommandOutput outputWithin(std::chrono::milliseconds limit, const Command& cmd) {
  if (cmd.program.empty()) return {"", base::fail("empty")};
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return {"", base::fail(std::string("start: ") + std::strerror(errno))};
  Fd readEnd(p[0]), writeEnd(p[1]);
  // The child's end blocks as a normal stdout does.
  fcntl(writeEnd.fd, F_SETFL, 0);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, writeEnd.fd, 1);
  if (cmd.withErrors) {
    posix_spawn_file_actions_adddup2(&fa, writeEnd.fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own: the limit ends the command and everything it started.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv{cmd.program};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cmd.program.c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return {"", base::fail(std::string("start: ") + std::strerror(rc))};
  writeEnd.reset();

  // The process's end is watched through a pidfd where the kernel has one, else in short steps.
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  SafeBuf out(cmd.outputBound);
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool open = true, done = false, lost = false;
  for (;;) {
    if (open) open = drainAvailable(readEnd.fd, out);
    if (ended(pid, lost)) {
      done = true;
      break;
    }
    int ms = msLeft(deadline);
    if (ms == 0) break;
    pollfd fds[2];
    nfds_t n = 0;
    if (open) fds[n++] = {readEnd.fd, POLLIN, 0};
    if (pidfd.fd >= 0) fds[n++] = {pidfd.fd, POLLIN, 0};
    int step = pidfd.fd >= 0 ? ms : (ms < 20 ? ms : 20);
    poll(fds, n, step);
  }
  // At the limit the whole group goes; after a normal end, whatever it left behind.
  // (Not when it was reaped elsewhere: its id may already name somebody else's group.)
  if (!lost) kill(-pid, SIGKILL);
  int status = lost ? -1 : reap(pid);
  if (!done) return {"", base::fail("timeout")};
  while (open) {
    open = drainAvailable(readEnd.fd, out);
    int ms = msLeft(deadline);
    if (!open || ms == 0) break;
    pollfd fd{readEnd.fd, POLLIN, 0};
    poll(&fd, 1, ms);
  }
  if (status == -1) return {out.text(), base::fail("exit status unknown")};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {out.text(), {}};
  if (WIFEXITED(status)) return {out.text(), base::fail("exit status " + std::to_string(WEXITSTATUS(status)))};
  return {out.text(), base::fail("signal " + std::to_string(WTERMSIG(status)))};
}

}  // namespace os
