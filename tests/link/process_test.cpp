// The link across two real processes: kvarnel-lab's service half on a Unix socket, and the
// socket owner checks of the dialer.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "os/file.h"
#include "program/link/app.h"
#include "tests/support/temp_dir.h"

extern char** environ;
using namespace std::chrono_literals;

namespace {

template <class F>
bool waitFor(F cond, std::chrono::seconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The lab's service half as a child process; stopped with SIGTERM.
class ServiceProcess {
 public:
  ServiceProcess(const std::string& dir, const std::string& socket) {
    std::vector<std::string> argv = {KV_LAB_BIN, "service", "--dir", dir, "--socket", socket};
    std::vector<char*> p;
    for (auto& a : argv) p.push_back(a.data());
    p.push_back(nullptr);
    if (posix_spawn(&pid_, KV_LAB_BIN, nullptr, nullptr, p.data(), environ) != 0) pid_ = -1;
  }
  ~ServiceProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // SIGTERM, then the exit status (-1 when it did not end normally).
  int stop() {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

std::string run(const std::string& cmd, int* status) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  int st = ::pclose(f);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// How many connections the service has logged as closed.
size_t closedLinks(const std::string& svcDir) {
  auto log = os::readFile(os::joinPath(svcDir, "vpn.log"));
  if (!log.ok()) return 0;
  size_t n = 0;
  for (size_t at = log->find(" svc.link close "); at != std::string::npos; at = log->find(" svc.link close ", at + 1)) ++n;
  return n;
}

std::unique_ptr<program::AppLink> appOn(const std::string& socket, const std::string& dataDir) {
  program::AppLink::Options o;
  o.dataDir = dataDir;
  o.dial = [socket] { return os::dialLink(socket); };
  return std::make_unique<program::AppLink>(std::move(o));
}

class LinkProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the dialer trusts only root's sockets";
  }
  testing_support::TempDir dir;
};

TEST_F(LinkProcess, AppAndServiceInTwoProcesses) {
  std::string svcDir = dir.file("svc"), appDir = dir.file("app"), socket = dir.file("kvarnel.sock");
  ASSERT_FALSE(os::makeDirs(appDir));
  const std::string profile = R"({"name":"Иван","until":4.1e9,"note":"a<b"})";
  ASSERT_FALSE(os::writeFileWhole(os::joinPath(appDir, "session.json"), profile));

  ServiceProcess svc(svcDir, socket);
  ASSERT_GT(svc.pid(), 0);
  ASSERT_TRUE(waitFor([&] { return os::dialLink(socket).ok(); })) << "waited for the service on " << socket;

  auto a = appOn(socket, appDir), b = appOn(socket, "");
  auto hello = a->exchange("hello", "", "", 5s);
  ASSERT_TRUE(hello.ok()) << hello.err.message();
  EXPECT_EQ(*hello, (program::LinkReply{true, false, 86}));
  auto stored = os::readFile(os::joinPath(svcDir, "session.json"));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, R"({"name":"Иван","until":4.1e9,"note":"a\u003cb"})");

  EXPECT_FALSE(a->startTunnel());
  EXPECT_TRUE(b->exchange("state", "", "", 10s)->up);
  EXPECT_TRUE(a->saveSecret("device-secret") == base::Error());
  EXPECT_EQ(*b->loadSecret(), "device-secret");
  b->leaveApp();  // another app is still connected: the tunnel stays
  EXPECT_TRUE(a->exchange("state", "", "", 10s)->up);

  int status = -1;
  std::string line = run(std::string(KV_LAB_BIN) + " link --socket " + socket + " state", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(line, "{\"ok\":true,\"up\":true,\"build\":86}\n");

  // The leave counts the links still open when a's closes, and each link has its own thread in
  // the service: the readiness probe's, b's and the command line's closes must be seen first.
  ASSERT_TRUE(waitFor([&] { return closedLinks(svcDir) >= 3; })) << "waited for the service to close 3 links";
  a->leaveApp();  // the last one: everything goes
  // A new connection that opens before the leaving one is closed would keep the tunnel (it is not
  // the last then), so look only once the service has seen the close.
  std::string svcLog = os::joinPath(svcDir, "vpn.log");
  ASSERT_TRUE(waitFor([&] {
    auto t = os::readFile(svcLog);
    return t.ok() && t->find(" svc.link close left=true links=0\n") != std::string::npos;
  })) << "waited for the service to see the last leave";
  auto after = appOn(socket, "");
  auto r = after->exchange("state", "", "", 10s);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_FALSE(r->up) << "the last leave left the tunnel up";

  after->dropLinkNow();
  EXPECT_EQ(svc.stop(), 0);
  EXPECT_FALSE(os::fileExists(socket));
  auto log = os::readFile(os::joinPath(svcDir, "vpn.log"));
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find(" svc.link close left=true links=0\n"), std::string::npos) << *log;

  line = run(std::string(KV_LAB_BIN) + " link --socket " + socket + " hello 2>&1", &status);
  EXPECT_EQ(status, 2) << line;
}

TEST_F(LinkProcess, ForeignOwnedSocketIsRefusedBeforeAnythingIsSent) {
  std::string socket = dir.file("foreign.sock");
  auto l = os::listenLink(socket);
  ASSERT_TRUE(l.ok()) << l.err.message();
  ASSERT_EQ(::chown(socket.c_str(), 65534, 65534), 0);
  std::string received = "(none)";
  std::thread server([&] {
    auto c = (*l)->accept();
    if (!c) return;
    char buf[256];
    auto n = (*c)->read(buf, sizeof buf);
    received = n.ok() ? std::string(buf, *n) : n.err.message();
  });
  auto d = os::dialLink(socket);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.err.message(), "access denied");
  server.join();
  EXPECT_EQ(received, "");

  ASSERT_EQ(::chown(socket.c_str(), 0, 0), 0);
  EXPECT_TRUE(os::dialLink(socket).ok());
}

TEST_F(LinkProcess, SocketServedByAnotherUserIsRefused) {
  // A root-owned socket file, but the process listening on it is not root.
  std::string socket = dir.file("peer.sock");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(waitFor([&] {
    auto d = os::dialLink(socket);
    return !d.ok() && d.err.message() == "access denied";
  })) << "waited for a refused dial of " << socket;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
