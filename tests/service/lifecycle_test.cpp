#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

#include "client/hooks.h"
#include "client/log.h"
#include "os/file.h"
#include "program/service/lifecycle.h"
#include "tests/service/fakes.h"
#include "tests/support/temp_dir.h"

namespace {

using service_test::FakeNet;
using service_test::FakeParts;
using service_test::Recorder;
using Calls = std::vector<std::string>;

int64_t realNow() { return static_cast<int64_t>(std::time(nullptr)); }

std::string profileDoc(double until, const std::string& address = "10.96.0.7/32") {
  return R"({"installId":"w-1","userId":"u-1","privateKey":"YEocP0e2o1WT5GlvBvQzVF7wlLgUmsM6UZ/mzOq/nXA=",)"
         R"("address":")" +
         address +
         R"(","publicKey":"mr0sNYYNaXgxQn9TBjlb5yOthw/LFMpaNzfrQh+hR0g=","endpoint":"192.0.2.1:51820",)"
         R"("until":)" +
         std::to_string(static_cast<int64_t>(until)) +
         R"(,"names":["example.com"],"ranges":["10.1.2.0/24","198.51.100.0/24"]})";
}

class LifecycleTest : public ::testing::Test {
 protected:
  LifecycleTest() : net(rec), parts(rec), life(dir.path(), net, parts.parts()) {
    life.blockReleased = false;  // an app is connected
    client::SetLog(dir.path());
  }
  ~LifecycleTest() override { client::SetLog(""); }

  void store(const std::string& doc, bool withAddresses = true) {
    if (withAddresses) {
      ASSERT_FALSE(os::writeFileWhole(dir.file("addresses.txt"), "203.0.113.1\n"));
    }
    ASSERT_FALSE(life.keepProfile(doc));
    rec.clear();
  }
  base::Error start() {
    std::lock_guard lock(life.tunnelMu);
    return life.tunnelStart();
  }
  std::string log() {
    auto t = os::readFile(dir.file("vpn.log"));
    return t ? *t : "";
  }

  testing_support::TempDir dir;
  Recorder rec;
  FakeNet net;
  FakeParts parts;
  program::Lifecycle life;
};

const std::string kConfigure = "configureTunnel Ormesk 10.96.0.7/32 10.1.2.0/24 198.51.100.0/24";

TEST_F(LifecycleTest, KeepProfileStoresOnlyValidChangedDocuments) {
  for (const char* bad : {"not json", "[1,2]", R"({"until":"soon"})", R"({"ranges":"10.0.0.0/8"})", ""}) {
    EXPECT_TRUE(life.keepProfile(bad)) << bad;
  }
  EXPECT_FALSE(os::fileExists(dir.file("session.json")));
  EXPECT_EQ(rec.calls(), Calls{});

  ASSERT_FALSE(os::writeFileWhole(dir.file("addresses.txt"), "203.0.113.1\n"));
  std::string doc = profileDoc(realNow() + 3600);
  ASSERT_FALSE(life.keepProfile(doc));
  EXPECT_EQ(*os::readFile(dir.file("session.json")), doc);
  EXPECT_EQ(rec.calls(), Calls{"setBlock up=0"});

  rec.clear();
  ASSERT_FALSE(life.keepProfile(doc));  // the same bytes: nothing written, no block pass
  EXPECT_EQ(rec.calls(), Calls{});

  // A new profile while the address file is missing: fetched in the background, block again.
  ASSERT_FALSE(std::remove(dir.file("addresses.txt").c_str()));
  std::string doc2 = profileDoc(realNow() + 7200);
  ASSERT_FALSE(life.keepProfile(doc2));
  EXPECT_EQ(*os::readFile(dir.file("session.json")), doc2);
  ASSERT_TRUE(rec.waitForCount("setBlock up=0", 2)) << "the background fetch and block pass";
  EXPECT_EQ(rec.calls(), (Calls{"setBlock up=0", "fetchAddresses", "setBlock up=0"}));
}

TEST_F(LifecycleTest, StartStopLeaveInOrder) {
  store(profileDoc(realNow() + 3600));
  ASSERT_FALSE(os::writeFileWhole(dir.file("last-endpoint"), " 192.0.2.9:443\n"));

  ASSERT_FALSE(start());
  EXPECT_EQ(rec.calls(), (Calls{"hostDNS", "createAdapter", kConfigure, "useAdapter Ormesk", "engine.Start",
                                "setBlock up=1"}));
  EXPECT_TRUE(life.tunnelRunning());
  EXPECT_TRUE(life.tunnelUp);
  EXPECT_EQ(parts.started.HostDNS, std::vector<std::string>{"192.0.2.53"});
  EXPECT_EQ(parts.started.Ranges, (std::vector<std::string>{"10.1.2.0/24", "198.51.100.0/24"}));
  auto& h = client::hooks();
  EXPECT_EQ(h.StateDir, dir.path());
  EXPECT_EQ(h.LastEndpoint, "192.0.2.9:443");
  ASSERT_TRUE(h.OnEndpoint);
  h.OnEndpoint("203.0.113.5:51820");
  EXPECT_EQ(*os::readFile(dir.file("last-endpoint")), "203.0.113.5:51820");

  rec.clear();
  life.rejoin();
  EXPECT_EQ(rec.calls(), Calls{"engine.Rejoin"});

  // A push stored by the running tunnel passes the block again at once, in a task of its own.
  rec.clear();
  ASSERT_TRUE(h.OnProfileSaved);
  h.OnProfileSaved();
  EXPECT_TRUE(rec.waitFor("setBlock up=1")) << ::testing::PrintToString(rec.calls());

  rec.clear();
  {
    std::lock_guard lock(life.tunnelMu);
    life.tunnelStop();
  }
  // The block takes its tunnel-down form before the tunnel goes.
  EXPECT_EQ(rec.calls(), (Calls{"setBlock up=0", "engine.Close", "adapter.close", "forgetRoutes"}));
  EXPECT_FALSE(life.tunnelRunning());
  EXPECT_FALSE(life.blockReleased);

  ASSERT_FALSE(start());
  rec.clear();
  {
    std::lock_guard lock(life.tunnelMu);
    life.tunnelLeave();
  }
  EXPECT_EQ(rec.calls(), (Calls{"engine.Close", "adapter.close", "forgetRoutes", "releaseBlock"}));
  EXPECT_FALSE(life.tunnelRunning());
  EXPECT_FALSE(life.tunnelUp);
  EXPECT_TRUE(life.blockReleased);

  // Leave and stop with no tunnel are harmless.
  rec.clear();
  {
    std::lock_guard lock(life.tunnelMu);
    life.tunnelStop();
  }
  EXPECT_EQ(rec.calls(), (Calls{"setBlock released", "forgetRoutes"}));
}

TEST(Lifecycle, APushToldAfterTheLifecycleIsGoneReachesNothing) {
  testing_support::TempDir dir;
  Recorder rec;
  FakeNet net(rec);
  FakeParts parts(rec);
  std::function<void()> told;
  {
    program::Lifecycle life(dir.path(), net, parts.parts());
    life.blockReleased = false;
    ASSERT_FALSE(os::writeFileWhole(dir.file("addresses.txt"), ""));
    ASSERT_FALSE(life.keepProfile(profileDoc(realNow() + 3600)));
    std::lock_guard lock(life.tunnelMu);
    ASSERT_FALSE(life.tunnelStart());
    told = client::hooks().OnProfileSaved;
    life.tunnelLeave();
  }
  rec.clear();
  ASSERT_TRUE(told);
  told();
  EXPECT_TRUE(rec.calls().empty());
}

TEST(Lifecycle, StartFailuresUndoWhatTheyBegan) {
  struct Case {
    const char* name;
    bool store;
    int64_t untilFromNow;
    const char* failAt;  // "", "create", "name", "configure", "start"
    const char* err;     // "" means any error
    Calls calls;
  } cases[] = {
      {"no profile", false, 3600, "", "", {}},
      {"expired", true, -30, "", "closed", {}},
      {"adapter", true, 3600, "create", "wintun", {"hostDNS", "createAdapter"}},
      {"name", true, 3600, "name", "name", {"hostDNS", "createAdapter", "adapter.close"}},
      {"configure", true, 3600, "configure", "netsh", {"hostDNS", "createAdapter", kConfigure, "adapter.close"}},
      {"supervisor",
       true,
       3600,
       "start",
       "handshake",
       {"hostDNS", "createAdapter", kConfigure, "useAdapter Ormesk", "engine.Start", "adapter.close", "forgetRoutes",
        "setBlock up=0"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    Recorder rec;
    FakeNet net(rec);
    FakeParts parts(rec);
    program::Lifecycle life(dir.path(), net, parts.parts());
    life.blockReleased = false;
    if (c.store) {
      ASSERT_FALSE(os::writeFileWhole(dir.file("addresses.txt"), ""));
      ASSERT_FALSE(life.keepProfile(profileDoc(static_cast<double>(realNow() + c.untilFromNow))));
      rec.clear();
    }
    std::string at = c.failAt;
    if (at == "create") parts.createError = base::fail(c.err);
    if (at == "name") parts.nameError = base::fail(c.err);
    if (at == "configure") net.configureError = base::fail(c.err);
    if (at == "start") parts.startError = base::fail(c.err);
    base::Error e;
    {
      std::lock_guard lock(life.tunnelMu);
      e = life.tunnelStart();
    }
    ASSERT_TRUE(e);
    if (*c.err) {
      EXPECT_EQ(e.message(), c.err);
    }
    EXPECT_EQ(rec.calls(), c.calls);
    EXPECT_FALSE(life.tunnelRunning());
    EXPECT_FALSE(life.tunnelUp);
  }
}

// The term watch with a fast period and a clock the test moves.
class TermWatch : public LifecycleTest {
 protected:
  void SetUp() override {
    life.setTermWatch(std::chrono::milliseconds(5), [this] {
      checks++;
      return clock.load();
    });
  }
  bool waitChecks(int more) {
    int until = checks.load() + more;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (checks.load() < until) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  std::atomic<int64_t> clock{0};
  std::atomic<int> checks{0};
};

TEST_F(TermWatch, ExpiredTermStopsTheTunnel) {
  int64_t until = realNow() + 3600;
  store(profileDoc(static_cast<double>(until)));
  clock = until - 1;
  ASSERT_FALSE(start());
  ASSERT_TRUE(waitChecks(3)) << "the term watch never looked at the clock";
  EXPECT_TRUE(life.tunnelRunning());

  clock = until;  // "not later than now" counts as ended
  ASSERT_TRUE(rec.waitFor("forgetRoutes")) << "the tunnel was not stopped";
  EXPECT_FALSE(life.tunnelRunning());
  Calls c = rec.calls();
  Calls tail(c.end() - 4, c.end());
  EXPECT_EQ(tail, (Calls{"setBlock up=0", "engine.Close", "adapter.close", "forgetRoutes"}));
  EXPECT_NE(log().find(" tun.stop by=expired\n"), std::string::npos) << log();
}

TEST_F(TermWatch, ZeroTermNeverExpires) {
  store(profileDoc(0));
  clock = realNow() + 100 * 365 * 86400LL;
  ASSERT_FALSE(start());
  ASSERT_TRUE(waitChecks(5));
  EXPECT_TRUE(life.tunnelRunning());
}

TEST_F(TermWatch, TwoWatchesStopOnce) {
  int64_t until = realNow() + 3600;
  store(profileDoc(static_cast<double>(until)));
  clock = until - 1;
  ASSERT_FALSE(start());
  {
    std::lock_guard lock(life.tunnelMu);
    life.tunnelStop();
  }
  ASSERT_FALSE(start());  // a second watch while the first may still sleep
  ASSERT_TRUE(waitChecks(4));
  EXPECT_TRUE(life.tunnelRunning()) << "a watch ended a tunnel that was not its own to end";
  rec.clear();
  clock = until + 5;
  ASSERT_TRUE(rec.waitFor("forgetRoutes"));
  Calls c = rec.calls();
  EXPECT_EQ(std::count(c.begin(), c.end(), "engine.Close"), 1);
  size_t stops = 0;
  for (size_t at = 0; (at = log().find("tun.stop by=expired", at)) != std::string::npos; ++at) ++stops;
  EXPECT_EQ(stops, 1u);
}

}  // namespace
