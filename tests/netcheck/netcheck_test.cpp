#include "client/netcheck/netcheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "client/hooks.h"
#include "client/settings.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"

using namespace std::chrono_literals;
using testing_support::FakeClock;
using testing_support::LogCapture;
using testing_support::ScopedClock;

namespace {

// The path of an https URL ("/" when it has none).
std::string pathOf(const std::string& url) {
  auto host = url.find("://");
  auto slash = url.find('/', host == std::string::npos ? 0 : host + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

TEST(BuiltInProbes, PathsOfTheTwoListsInOrder) {
  const auto& s = client::builtInSettings();
  std::vector<std::string> approved, control;
  for (const auto& u : s.approvedProbes) approved.push_back(pathOf(u));
  for (const auto& u : s.controlProbes) control.push_back(pathOf(u));
  EXPECT_EQ(approved, (std::vector<std::string>{"/", "/"}));
  // A search company's no-content check, then a delivery network's captive-portal check.
  EXPECT_EQ(control, (std::vector<std::string>{"/generate_204", "/"}));
  for (const auto& u : s.approvedProbes) EXPECT_EQ(u.rfind("https://", 0), 0u) << u;
  for (const auto& u : s.controlProbes) EXPECT_EQ(u.rfind("https://", 0), 0u) << u;
}

struct NetcheckTest : ::testing::Test {
  void SetUp() override {
    client::hooks() = client::Hooks{};
    auto& s = client::settings();
    s.approvedProbes = {"https://approved-one.test/", "https://approved-two.test/"};
    s.controlProbes = {"https://control-one.test/generate_204", "https://control-two.test/"};
  }
  void answer(std::set<std::string> up, std::string kind) {
    client::hooks().probe = [up](const std::string& url) { return up.count(url) > 0; };
    client::hooks().NetKind = [kind] { return kind; };
  }
};

TEST_F(NetcheckTest, VerdictTable) {
  const std::string a1 = "https://approved-one.test/", a2 = "https://approved-two.test/";
  const std::string c1 = "https://control-one.test/generate_204", c2 = "https://control-two.test/";
  struct Case {
    std::set<std::string> up;
    std::string kind;
    const char* verdict;
    bool allowed, control;
  } cases[] = {
      {{c1}, "wifi", "entry_closed", false, true},
      {{c2}, "cellular", "entry_closed", false, true},
      {{a1, c1}, "cellular", "entry_closed", true, true},
      {{a1, a2}, "wifi", "no_net", true, false},
      {{a1, a2}, "wired", "no_net", true, false},
      {{a1, a2}, "", "no_net", true, false},
      {{a2}, "cellular", "whitelist", true, false},
      {{a1}, "hotspot", "whitelist", true, false},
      {{}, "cellular", "no_net", false, false},
      {{}, "", "no_net", false, false},
  };
  for (const auto& c : cases) {
    answer(c.up, c.kind);
    auto r = client::Check();
    EXPECT_EQ(r.verdict, c.verdict) << c.kind << " " << c.up.size();
    EXPECT_EQ(r.reach.Kind, c.kind);
    EXPECT_EQ(r.reach.Allowed, c.allowed);
    EXPECT_EQ(r.reach.Control, c.control);
  }
}

TEST_F(NetcheckTest, CheckLogsItsFindings) {
  LogCapture log;
  answer({"https://approved-two.test/"}, "cellular");
  client::Check();
  EXPECT_EQ(log.with("net.check"),
            std::vector<std::string>{
                "net.check kind=cellular mobile=true allowed=true control=false entry=false verdict=whitelist"});
}

TEST_F(NetcheckTest, MissingHooksNeverRecogniseTheRegime) {
  // No probe and no NetKind hook: nothing answers, and the regime cannot be told.
  auto r = client::Check();
  EXPECT_EQ(r.verdict, "no_net");
  EXPECT_EQ(r.reach.Kind, "");
}

TEST_F(NetcheckTest, AnyReachWaitsForEveryProbeInParallel) {
  std::atomic<int> started{0}, finished{0};
  client::hooks().probe = [&](const std::string& url) {
    ++started;
    // Every probe must be running at once: each waits until all three have started.
    while (started.load() < 3) std::this_thread::yield();
    if (url != "fast") std::this_thread::sleep_for(20ms);
    ++finished;
    return url == "fast";
  };
  EXPECT_TRUE(client::anyReach({"slow-a", "fast", "slow-b"}));
  EXPECT_EQ(finished.load(), 3);  // no early stop on the first true
  EXPECT_FALSE(client::anyReach({}));
}

TEST(VerdictCache, ReusedBrieflyOnTheSameKindAndNeverForTheRegime) {
  FakeClock fake;
  ScopedClock use(fake);
  client::VerdictCache cache;
  EXPECT_FALSE(cache.recent("wifi"));  // empty at start

  cache.remember("wifi", "no_net");
  fake.advance(59s);
  EXPECT_EQ(cache.recent("wifi").value_or("-"), "no_net");
  EXPECT_FALSE(cache.recent("cellular"));
  EXPECT_FALSE(cache.recent(""));
  fake.advance(1s);
  EXPECT_FALSE(cache.recent("wifi"));

  cache.remember("cellular", "entry_closed");
  EXPECT_EQ(cache.recent("cellular").value_or("-"), "entry_closed");

  cache.remember("cellular", "whitelist");
  EXPECT_FALSE(cache.recent("cellular"));
}

TEST(Episode, OneNoticePerRegime) {
  FakeClock fake;
  ScopedClock use(fake);
  client::Episode e;
  EXPECT_FALSE(e.current().notice);

  e.failed("whitelist");
  e.failed("whitelist");
  auto s = e.current();
  EXPECT_TRUE(s.waiting);
  EXPECT_EQ(s.verdict, "whitelist");
  EXPECT_TRUE(s.notice);
  EXPECT_FALSE(e.current().notice);  // reading cleared it

  e.failed("no_net");
  s = e.current();
  EXPECT_FALSE(s.waiting);
  EXPECT_EQ(s.verdict, "no_net");

  e.alive();
  s = e.current();
  EXPECT_FALSE(s.waiting);
  EXPECT_EQ(s.verdict, "");
}

TEST(Episode, NewNoticeNeedsTenHealthyMinutes) {
  for (auto [healthy, again] : {std::pair{10min, true}, std::pair{9min, false}}) {
    FakeClock fake;
    ScopedClock use(fake);
    client::Episode e;
    e.failed("whitelist");
    ASSERT_TRUE(e.current().notice);
    e.alive();  // minute 0
    fake.advance(healthy);
    e.alive();
    e.failed("whitelist");
    EXPECT_EQ(e.current().notice, again) << healthy.count();
  }
}

TEST(Episode, StoppedEndsTheFailureButKeepsTheNoticeState) {
  FakeClock fake;
  ScopedClock use(fake);
  client::Episode e;
  e.failed("whitelist");
  e.stopped();
  auto s = e.current();
  EXPECT_FALSE(s.waiting);
  EXPECT_EQ(s.verdict, "");
  EXPECT_TRUE(s.notice);  // not yet read: still there
  // Stopping does not count as health: the next regime raises no second notice.
  e.alive();
  fake.advance(11min);
  e.stopped();
  e.alive();
  e.failed("whitelist");
  EXPECT_FALSE(e.current().notice);
}

}  // namespace
