/*
 * Sets up a tunnel adapter by running ip(8) as a child process, once for the address, once for the
 * link and once per route, stopping at the first failure. Steps done before a failure are not
 * undone. The remembered adapter name and the lifecycle's released flag are changed under the same
 * mutex.
 */
#include "hosts/lab/lab_network.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client/log.h"

extern char** environ;

namespace lab {

base::Error runIp(const std::vector<std::string>& args) {
  std::vector<std::string> all{"ip"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of all, which must stay unchanged until the spawn.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return base::fail("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Both output streams go into the pipe, so the error text of ip ends up in the returned error.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "ip", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char buf[512];
  // Reading ends when the last write end closes, which is why the parent closed its own copy
  // first. Draining before waitpid keeps a child with much output from blocking on a full pipe.
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  if (rc != 0) return base::fail("ip: spawn");
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return base::fail("ip: " + text);
  }
  return {};
}

base::Error LabNetwork::configureTunnel(const std::string& adapter, const std::string& address,
                                        const std::vector<std::string>& ranges) {
  // Anything from the first "/" on is not part of the adapter's address.
  std::string own = address.substr(0, address.find('/'));
  if (auto e = runIp({"addr", "replace", own + "/32", "dev", adapter})) return e;
  // The link has to be up before the routes are added, since the kernel refuses routes through a
  // device that is down.
  if (auto e = runIp({"link", "set", "dev", adapter, "mtu", "1280", "up"})) return e;
  std::vector<std::string> routes{"172.28.0.0/15", "10.97.0.53/32"};
  routes.insert(routes.end(), ranges.begin(), ranges.end());
  for (auto& r : routes) {
    if (auto e = runIp({"route", "replace", r, "dev", adapter})) return e;
  }
  return {};
}

void LabNetwork::useAdapter(const std::string& adapter) {
  std::lock_guard lock(blockMu_);
  routeAdapter_ = adapter;
}

void LabNetwork::forgetRoutes() {
  std::lock_guard lock(blockMu_);
  routeAdapter_.clear();
}

void LabNetwork::releaseBlock() {
  std::lock_guard lock(blockMu_);
  // life_ is null until bind() has been called.
  if (life_) life_->blockReleased = true;
}

}  // namespace lab
