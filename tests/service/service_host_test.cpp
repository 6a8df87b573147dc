#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>

#include "client/hooks.h"
#include "client/log.h"
#include "os/file.h"
#include "os/link_transport.h"
#include "program/service/core.h"
#include "program/service/host.h"
#include "tests/service/fakes.h"
#include "tests/support/temp_dir.h"

namespace {

using service_test::Recorder;
using Calls = std::vector<std::string>;

class FakeSession : public os::ServiceSession {
 public:
  FakeSession(Recorder& rec, std::deque<os::ServiceControl> controls) : rec_(rec), controls_(std::move(controls)) {}
  void report(os::ServiceState s) override {
    const char* names[] = {"report start-pending", "report running", "report stop-pending"};
    rec_.add(names[static_cast<int>(s)]);
  }
  std::optional<os::ServiceControl> next() override {
    if (controls_.empty()) return std::nullopt;
    auto c = controls_.front();
    controls_.pop_front();
    return c;
  }

 private:
  Recorder& rec_;
  std::deque<os::ServiceControl> controls_;
};

class FakeLink : public program::ServiceLink {
 public:
  explicit FakeLink(Recorder& rec) : rec_(rec) {}
  base::Error listen() override {
    rec_.add("listen");
    return listenError;
  }
  void acceptLinks() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_; });
    rec_.add("accept ended");
  }
  void closeListener() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  void closeConnections() override { rec_.add("connections closed"); }
  base::Error listenError;

 private:
  Recorder& rec_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

struct Host {
  Host() : net(rec), parts(rec), life(dir.path(), net, parts.parts()), link(rec) {
    client::SetLog(dir.path());
  }
  ~Host() { client::SetLog(""); }
  std::string log() {
    auto t = os::readFile(dir.file("vpn.log"));
    return t ? *t : "";
  }
  testing_support::TempDir dir;
  Recorder rec;
  service_test::FakeNet net;
  service_test::FakeParts parts;
  program::Lifecycle life;
  FakeLink link;
};

TEST(ServiceHost, ListenerFailureEndsWithExitCodeOneAndCleansNothing) {
  Host h;
  h.life.blockReleased = false;
  h.link.listenError = base::fail("pipe busy");
  auto listened = program::startService(h.dir.path(), 1, h.link, h.life, h.net);
  EXPECT_EQ(base::text(listened), "pipe busy");
  FakeSession s(h.rec, {os::ServiceControl::Stop});
  auto exit = program::executeService(s, h.link, h.life, listened);
  EXPECT_TRUE(exit.specific);
  EXPECT_EQ(exit.code, 1u);
  EXPECT_EQ(h.rec.calls(), (Calls{"listen", "report start-pending"})) << "no rule cleared";
  EXPECT_FALSE(h.life.blockReleased);
  EXPECT_NE(h.log().find(" svc.listen err=pipe busy\n"), std::string::npos) << h.log();
}

// A second "--service" process, started from a console while the service runs: the live
// service's endpoint is taken, so it must clear no policy rule, start no block loop (whose first
// act is sweeping our sublayer) and end.
TEST(ServiceHost, ASecondServiceProcessLeavesTheLiveServicesProtection) {
  testing_support::TempDir root;
#ifdef _WIN32
  std::string name = "\\\\.\\pipe\\KvarnelHostTest-" + std::to_string(GetCurrentProcessId());
#else
  std::string name = root.file("link.sock");
#endif
  auto live = os::listenLink(name);
  ASSERT_TRUE(live.ok()) << live.err.message();
  struct KeepHooks {
    client::Hooks saved = client::hooks();
    ~KeepHooks() { client::hooks() = saved; }
  } keepHooks;

  Recorder rec;
  service_test::FakeNet net(rec);
  service_test::FakeParts parts(rec);
  program::ServicePlatform p;
  p.dir = root.file("svc");
  p.linkName = name;
  p.platform = "test";
  p.net = &net;
  p.parts = parts.parts();
  p.background = [&](program::Lifecycle&) { rec.add("background"); };
  p.stopBackground = [&] { rec.add("stopBackground"); };
  p.dispatch = [&](const std::string&, std::function<os::ServiceExit(os::ServiceSession&)>) {
    rec.add("dispatch");
    return base::fail("not started by the control manager");
  };
  program::runService(p);
  client::SetLog("");
  EXPECT_EQ(rec.calls(), Calls{"dispatch"});
  auto log = os::readFile(os::joinPath(p.dir, "vpn.log"));
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find(" svc.listen err=exists\n"), std::string::npos) << *log;

  // Without a live service the same start cleans, runs its keepers and ends them.
  (*live)->close();
  live.value.reset();
  rec.clear();
  program::runService(p);
  client::SetLog("");
  EXPECT_EQ(rec.calls(), (Calls{"clearNRPT", "background", "dispatch", "stopBackground"}));
}

TEST(ServiceHost, StopOrShutdownTakesTheTunnelDownFirst) {
  for (auto control : {os::ServiceControl::Stop, os::ServiceControl::Shutdown}) {
    Host h;
    h.life.blockReleased = false;
    ASSERT_FALSE(os::writeFileWhole(h.dir.file("addresses.txt"), ""));
    std::string doc = R"({"privateKey":"YEocP0e2o1WT5GlvBvQzVF7wlLgUmsM6UZ/mzOq/nXA=","address":"10.96.0.2","until":)" +
                      std::to_string(std::time(nullptr) + 3600) + "}";
    ASSERT_FALSE(h.life.keepProfile(doc));
    {
      std::lock_guard lock(h.life.tunnelMu);
      ASSERT_FALSE(h.life.tunnelStart());
    }
    h.rec.clear();
    FakeSession s(h.rec, {os::ServiceControl::Interrogate, control});
    auto exit = program::executeService(s, h.link, h.life, {});
    EXPECT_FALSE(exit.specific);
    EXPECT_EQ(exit.code, 0u);
    EXPECT_EQ(h.rec.calls(), (Calls{"report start-pending", "report running", "report running",
                                    "report stop-pending", "accept ended", "connections closed", "engine.Close", "adapter.close",
                                    "forgetRoutes", "releaseBlock"}))
        << "control " << static_cast<int>(control);
    EXPECT_FALSE(h.life.tunnelRunning());
    EXPECT_TRUE(h.life.blockReleased);
    EXPECT_NE(h.log().find(" svc.stop\n"), std::string::npos);
  }
}

TEST(ServiceHost, StartLogsAndClearsPolicy) {
  Host h;
  h.life.blockReleased = false;
  std::string dir = h.dir.file("svc");  // made by the claim
  EXPECT_FALSE(program::startService(dir, 1, h.link, h.life, h.net));
  EXPECT_TRUE(h.life.blockReleased);
  EXPECT_EQ(h.rec.calls(), (Calls{"listen", "clearNRPT"})) << "the rules go only once the listener is ours";
  auto log = os::readFile(os::joinPath(dir, "vpn.log"));
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find(" svc.start build=86\n"), std::string::npos);
}

}  // namespace
