// Both halves of the link over the platform's real transport (Unix socket or named pipe), with
// the service's operations and the window faked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "client/log.h"
#include "os/file.h"
#include "program/link/app.h"
#include "tests/link/fakes.h"
#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include <process.h>
#define KV_PID _getpid()
#else
#include <unistd.h>
#define KV_PID ::getpid()
#endif

using namespace std::chrono_literals;

namespace {

std::string uniqueLinkName(const testing_support::TempDir& dir) {
  static std::atomic<int> seq{0};
#ifdef _WIN32
  (void)dir;
  return "\\\\.\\pipe\\Kvarnel-test-" + std::to_string(KV_PID) + "-" + std::to_string(seq++);
#else
  return dir.file("link" + std::to_string(seq++) + ".sock");
#endif
}

template <class F>
bool waitFor(F cond, std::chrono::seconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    name = uniqueLinkName(dir);
    appDir = dir.file("app");
    ASSERT_FALSE(os::makeDirs(appDir));
    client::SetLog(dir.path());
    auto l = os::listenLink(name);
    ASSERT_TRUE(l.ok()) << l.err.message();
    listener = std::move(l.value);
    service = std::make_unique<program::LinkService>(ops, tunnelMu);
    accepting = std::thread([this] { service->acceptLinks(*listener); });
  }
  void TearDown() override {
    if (listener) listener->close();
    if (accepting.joinable()) accepting.join();
    service.reset();
  }
  std::unique_ptr<program::AppLink> app() {
    program::AppLink::Options o;
    o.dataDir = appDir;
    o.window = &window;
    o.dial = [this] {
      ++dials;
      return os::dialLink(name);
    };
    return std::make_unique<program::AppLink>(std::move(o));
  }
  void writeProfile(const std::string& text) { ASSERT_FALSE(os::writeFileWhole(os::joinPath(appDir, "session.json"), text)); }
  size_t profilesSeen() {
    std::lock_guard<std::mutex> g(ops.mu);
    return ops.profiles.size();
  }
  std::string logText() {
    auto t = os::readFile(dir.file("vpn.log"));
    return t.ok() ? *t : "";
  }

  testing_support::TempDir dir;
  std::string name, appDir;
  linktest::FakeOps ops;
  linktest::FakeWindow window;
  std::mutex tunnelMu;
  std::unique_ptr<os::LinkListener> listener;
  std::unique_ptr<program::LinkService> service;
  std::thread accepting;
  std::atomic<int> dials{0};
};

TEST_F(Link, HandsTheProfileOverOncePerConnection) {
  auto a = app();
  // Missing or not JSON: nothing travels.
  ASSERT_TRUE(a->exchange("hello", "", "", 5s).ok());
  writeProfile("{\"name\":");
  ASSERT_TRUE(a->exchange("state", "", "", 5s).ok());
  EXPECT_EQ(profilesSeen(), 0u);

  const std::string p1 = R"({"name":"a","until":1.5e9})";
  writeProfile(p1);
  auto r = a->exchange("state", "", "", 5s);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->build, 86);
  ASSERT_TRUE(a->exchange("state", "", "", 5s).ok());  // unchanged: not sent again
  EXPECT_EQ(ops.profiles, std::vector<std::string>{p1});
  EXPECT_TRUE(ops.callsOf("start").empty());  // a state request never starts anything

  const std::string p2 = R"({"name":"b"})";
  writeProfile(p2);
  ASSERT_TRUE(a->exchange("state", "", "", 5s).ok());
  a->dropLinkNow();  // a new connection carries it again, changed or not
  ASSERT_TRUE(a->exchange("hello", "", "", 5s).ok());
  ASSERT_TRUE(a->exchange("hello", "", "", 5s).ok());
  EXPECT_EQ(ops.profiles, (std::vector<std::string>{p1, p2, p2}));
  EXPECT_EQ(dials, 2);
}

TEST_F(Link, RefusedProfileIsSentAgain) {
  auto a = app();
  const std::string bad = R"({"bad":1})";
  writeProfile(bad);
  auto r = a->exchange("up", "", "", 5s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (program::LinkReply{false, false, 86, "profile"}));
  EXPECT_TRUE(ops.callsOf("start").empty());  // the operation is not performed
  ASSERT_TRUE(a->exchange("state", "", "", 5s).ok());
  EXPECT_EQ(ops.profiles, (std::vector<std::string>{bad, bad}));
  EXPECT_EQ(a->startTunnel().message(), "profile");
}

TEST_F(Link, StartTunnelNeedsAReadyStoredProfile) {
  auto a = app();
  EXPECT_TRUE(a->startTunnel());  // nothing stored: the load error
  writeProfile(R"({"until":1000})");
  EXPECT_EQ(a->startTunnel().message(), "closed");
  EXPECT_TRUE(ops.profiles.empty());  // nothing was asked of the service
  writeProfile(R"({"until":4.1e9})");
  EXPECT_EQ(a->startTunnel(), base::Error());
  EXPECT_EQ(ops.callsOf("start").size(), 1u);
}

TEST_F(Link, OperationsAndTheirReplies) {
  auto a = app();
  writeProfile("{}");
  struct Step {
    const char* op;
    const char* secret;
    program::LinkReply want;
  } steps[] = {
      {"down", "", {true, false, 86}},
      {"up", "", {true, true, 86}},
      {"up", "", {true, true, 86}},  // already up: nothing changes
      {"down", "", {true, false, 86}},
      {"secret-get", "", {true, false, 86, "", true}},  // none stored: no "secret" key
      {"secret-put", "s1", {true, false, 86, "", true}},
      {"secret-get", "", {true, false, 86, "", true, "s1"}},
      {"secret-put", "s2", {false, false, 86, "secret", true}},
      {"what", "", {true, false, 86}},
  };
  for (auto& s : steps) {
    auto r = a->exchange(s.op, "", s.secret, 5s);
    ASSERT_TRUE(r.ok()) << s.op << ": " << r.err.message();
    EXPECT_EQ(*r, s.want) << s.op;
  }
  EXPECT_EQ(ops.callsOf("start").size(), 1u);
  EXPECT_EQ(ops.callsOf("stop").size(), 1u);

  ops.secretBroken = true;
  EXPECT_EQ(*a->exchange("secret-get", "", "", 5s), (program::LinkReply{false, false, 86, "secret", true}));
  EXPECT_FALSE(a->loadSecret().ok());
  ops.secretBroken = false;
  EXPECT_EQ(*a->loadSecret(), "s1");
  EXPECT_FALSE(a->saveSecret("s1"));
  EXPECT_EQ(a->saveSecret("other").message(), "service: secret");

  ops.startError = "handshake";
  EXPECT_EQ(a->startTunnel().message(), "handshake");
  EXPECT_NE(logText().find(" tun.fail err=handshake\n"), std::string::npos);
  ops.startError.clear();
  EXPECT_FALSE(a->startTunnel());
  EXPECT_TRUE(a->serviceUp);
}

TEST_F(Link, AllowListNoticeOncePerEpisode) {
  auto a = app();
  writeProfile("{}");
  ASSERT_TRUE(a->startTunnel() == base::Error());
  {
    std::lock_guard<std::mutex> g(ops.mu);
    ops.status = {true, "whitelist", true};
  }
  auto first = a->exchange("state", "", "", 5s);
  auto second = a->exchange("state", "", "", 5s);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(first->waiting && first->notice);
  EXPECT_TRUE(second->waiting);
  EXPECT_FALSE(second->notice);
  EXPECT_TRUE(a->serviceWaiting);
  EXPECT_EQ(window.notes, std::vector<std::string>{std::string("Кварнел|") + program::restrictionNotice});
  EXPECT_NE(logText().find(" net.whitelist.notice\n"), std::string::npos);
  {
    std::lock_guard<std::mutex> g(ops.mu);
    ops.status = {true, "no_net", false};
  }
  EXPECT_FALSE(a->exchange("state", "", "", 5s)->waiting);
  EXPECT_FALSE(a->serviceWaiting);
}

TEST_F(Link, LeaveActsOnlyWhenTheLastConnectionGoes) {
  auto a = app(), b = app(), c = app();
  ASSERT_TRUE(a->exchange("up", "", "", 5s).ok());
  ASSERT_TRUE(b->exchange("hello", "", "", 5s).ok());
  ASSERT_TRUE(waitFor([&] { return service->linkCount() == 2; }));
  // The block is armed (in a task of its own) for every app that connects.
  EXPECT_TRUE(waitFor([&] { return ops.callsOf("block").size() == 2; })) << "waited for two setBlock calls";
  EXPECT_EQ(ops.callsOf("unrelease").size(), 2u);

  b->leaveApp();
  ASSERT_TRUE(waitFor([&] { return service->linkCount() == 1; }));
  a->dropLinkNow();  // gone without a leave: nothing changes
  ASSERT_TRUE(waitFor([&] { return service->linkCount() == 0; }));
  EXPECT_TRUE(ops.callsOf("leave").empty());
  EXPECT_TRUE(ops.up);

  c->leaveApp();
  ASSERT_TRUE(waitFor([&] { return !ops.callsOf("leave").empty(); })) << "waited for the last leave to act";
  EXPECT_FALSE(ops.up);
  std::string log = logText();
  EXPECT_NE(log.find(" svc.link close left=true links=1\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" svc.link close left=false links=0\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" svc.link close left=true links=0\n"), std::string::npos) << log;
}

// Quitting while a connect waits for the service: the connect and the poll behind the link's lock
// are cut off at once, and "leave" goes out on a connection of its own, so the tunnel that comes
// up after all is taken down again.
TEST_F(Link, QuittingDuringAConnectCutsItOffAndStillLeaves) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  ops.duringStart = [&] {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return release; });
  };
  auto open = [&] {
    {
      std::lock_guard<std::mutex> g(m);
      release = true;
    }
    cv.notify_all();
  };
  program::AppLink::Options o;
  o.dataDir = appDir;
  o.window = &window;
  o.pollEvery = 10ms;
  o.profileReady = [](const std::string&) { return base::Error{}; };
  o.leaveWithin = 20s;
  o.dial = [this] { return os::dialLink(name); };
  program::AppLink a(std::move(o));
  std::atomic<bool> connectDone{false};
  base::Error connectErr;
  std::thread connect([&] {
    connectErr = a.startTunnel();
    connectDone = true;
  });
  ASSERT_TRUE(waitFor([&] { return ops.callsOf("start").size() == 1; })) << "waited for the service to start";
  std::jthread watcher([&](std::stop_token st) { a.watchService(st); });
  std::this_thread::sleep_for(50ms);  // a few poll rounds, each now waiting for the link's lock

  std::atomic<bool> watchStopped{false}, left{false};
  std::thread quit([&] {
    a.closing();
    watcher.request_stop();
    watcher.join();
    watchStopped = true;
    a.leaveApp();
    left = true;
  });
  // All while the service still works on the "up".
  EXPECT_TRUE(waitFor([&] { return connectDone && watchStopped.load(); })) << "waited for the connect and the poll to end";
  EXPECT_TRUE(waitFor([&] { return service->linkCount() == 2; })) << "waited for the leave's own connection";
  EXPECT_FALSE(left);
  EXPECT_EQ(connectErr.message(), "closed");
  EXPECT_FALSE(a.exchange("state", "", "", 5s).ok()) << "a closing link asks nothing more";

  open();
  connect.join();
  quit.join();

  EXPECT_TRUE(waitFor([&] { return !ops.callsOf("leave").empty(); })) << "waited for the leave to act";
  EXPECT_FALSE(ops.up);
  EXPECT_EQ(ops.callsOf("start").size(), 1u);
}

TEST_F(Link, BadRequestClosesOnlyThatConnection) {
  auto a = app();
  ASSERT_TRUE(a->exchange("hello", "", "", 5s).ok());
  for (std::string bad : {std::string("garbage\n"), std::string("[\"hello\"]\n"), std::string("{\"op\":1}\n"),
                          std::string(program::maxLinkLine, ' ') + "\n"}) {
    auto raw = os::dialLink(name);
    ASSERT_TRUE(raw.ok());
    auto& c = **raw;
    c.setDeadline(os::LinkClock::now() + 60s);
    std::thread writer([&] { (void)c.write(bad); });  // the service may stop reading before the end
    char buf[64];
    auto n = c.read(buf, sizeof buf);
    // No reply: the stream ends (or breaks) without a byte.
    EXPECT_TRUE(!n.ok() || *n == 0) << "got a reply to " << bad.substr(0, 20);
    c.close();
    writer.join();
    EXPECT_TRUE(a->exchange("state", "", "", 5s).ok());  // the others are still served
  }
  EXPECT_EQ(dials, 1);
}

TEST_F(Link, ProfileUpToTheLineLimitPasses) {
  auto a = app();
  std::string big = "{\"name\":\"" + std::string(program::maxLinkLine - 64, 'x') + "\"}";
  writeProfile(big);
  auto r = a->exchange("hello", "", "", 60s);
  ASSERT_TRUE(r.ok()) << r.err.message();
  ASSERT_EQ(ops.profiles.size(), 1u);
  EXPECT_EQ(ops.profiles[0], big);
}

TEST_F(Link, WatchMirrorsTheServiceIntoTheWindow) {
  auto a = app();
  const std::string notice = program::restrictionNotice;
  struct Case {
    const char* name;
    program::PhaseView before;
    bool up, waiting;
    std::string wantPhase, wantNote;
    bool wantsSet;
  } cases[] = {
      {"service stopped it", {"on", ""}, false, false, "off", "", true},
      {"started elsewhere", {"", ""}, true, false, "on", "", true},
      {"off but up", {"off", "Туннель не поднялся"}, true, false, "on", "", true},
      {"plain wait of a connect", {"wait", ""}, true, false, "wait", "", false},
      {"on stays on", {"on", ""}, true, false, "on", "", false},
      {"regime begins", {"on", ""}, true, true, "wait", notice, true},
      {"regime shown already", {"wait", notice}, true, true, "wait", notice, false},
      {"regime over", {"wait", notice}, true, false, "on", "", true},
      {"regime over, tunnel gone", {"wait", notice}, false, false, "off", "", true},
      {"connect running", {"", "", true}, true, false, "", "", false},
  };
  for (auto& c : cases) {
    ops.up = c.up;
    {
      std::lock_guard<std::mutex> g(ops.mu);
      ops.status = {c.waiting, "whitelist", false};
    }
    {
      std::lock_guard<std::mutex> g(window.mu);
      window.view = c.before;
      window.sets.clear();
    }
    a->watchOnce();
    auto v = window.phase();
    EXPECT_EQ(v.phase, c.wantPhase) << c.name;
    EXPECT_EQ(v.note, c.wantNote) << c.name;
    EXPECT_EQ(!window.sets.empty(), c.wantsSet) << c.name;
  }
  EXPECT_NE(logText().find(" tun.stop by=service\n"), std::string::npos);
}

TEST_F(Link, WatchServiceStopsWhenAsked) {
  program::AppLink::Options o;
  o.dataDir = appDir;
  o.window = &window;
  o.pollEvery = 10ms;
  o.dial = [this] { return os::dialLink(name); };
  program::AppLink a(std::move(o));
  ops.up = true;
  std::jthread watcher([&](std::stop_token st) { a.watchService(st); });
  EXPECT_TRUE(waitFor([&] { return window.phase().phase == "on"; })) << "waited for the poll to show on";
  watcher.request_stop();
  watcher.join();
}

// A service stand-in that answers with whatever the test says, one connection after another.
class RawService {
 public:
  RawService(os::LinkListener& l, std::vector<std::string> answers) : answers_(std::move(answers)) {
    th_ = std::thread([this, &l] {
      for (auto& ans : answers_) {
        auto c = l.accept();
        if (!c) return;
        program::LineReader r(**c, 4096);
        if (!r.readLine().ok()) return;
        if (ans != "<silence>") {
          (void)(*c)->write(ans);
          (void)r.readLine();  // let the app close first
        } else {
          (void)r.readLine();
        }
      }
    });
  }
  ~RawService() { th_.join(); }

 private:
  std::vector<std::string> answers_;
  std::thread th_;
};

TEST(LinkApp, BrokenReplyDropsTheConnectionAndTheNextExchangeDials) {
  testing_support::TempDir dir;
  std::string name = uniqueLinkName(dir);
  auto l = os::listenLink(name);
  ASSERT_TRUE(l.ok()) << l.err.message();
  int dials = 0;
  program::AppLink::Options o;
  o.dial = [&] {
    ++dials;
    return os::dialLink(name);
  };
  program::AppLink a(std::move(o));
  {
    RawService s(**l, {"garbage\n", "{\"ok\":true,\"up\":tr", "<silence>", "{\"ok\":true,\"up\":true,\"build\":86}\n"});
    EXPECT_EQ(a.exchange("state", "", "", 30s).err.message(), "json");
    // Cut off mid-line: the app waits for the rest until the service's end closes the stream.
    EXPECT_FALSE(a.exchange("state", "", "", 300ms).ok());
    EXPECT_EQ(a.exchange("state", "", "", 300ms).err.message(), "timeout");
    auto r = a.exchange("state", "", "", 30s);
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_TRUE(r->up);
    EXPECT_EQ(dials, 4);
    a.dropLinkNow();
  }
  (*l)->close();
}

TEST(LinkApp, NoServiceFailsAndStartTunnelSaysWhy) {
  testing_support::TempDir dir;
  std::string name = uniqueLinkName(dir);
  program::AppLink::Options o;
  o.dial = [&] { return os::dialLink(name, 200ms); };
  program::AppLink a(std::move(o));
  EXPECT_FALSE(a.exchange("hello", "", "", 1s).ok());
  EXPECT_TRUE(a.startTunnel());
  a.stopTunnel();  // only logged
  a.leaveApp();
}

TEST(LinkListen, SecondListenerOnTheSameNameFails) {
  testing_support::TempDir dir;
  std::string name = uniqueLinkName(dir);
  auto first = os::listenLink(name);
  ASSERT_TRUE(first.ok()) << first.err.message();
  EXPECT_FALSE(os::listenLink(name).ok());
}

}  // namespace
