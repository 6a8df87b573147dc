// The supervisor against a scripted engine and a virtual clock: every wait of seconds or minutes
// passes at once, and the tests hold time still where they look at the state between rounds.
#include <gtest/gtest.h>

#include <set>

#include "base/encoding.h"
#include "client/engine/engine.h"
#include "client/engine/push.h"
#include "os/file.h"
#include "tests/support/temp_dir.h"
#include "crypto/crypto.h"
#include "client/hooks.h"
#include "client/netcheck/netcheck.h"
#include "client/settings.h"
#include "client/tasks.h"
#include "tests/engine/fake_device.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"

using namespace std::chrono_literals;
using client::Engine;
using client::Entrance;
using client::Profile;
using testing_support::FakeClock;
using testing_support::FakeDevice;
using testing_support::FakeNet;
using testing_support::FakeTun;
using testing_support::LogCapture;
using testing_support::ScopedClock;

namespace {

const std::string A = "192.0.2.1:51820", B = "192.0.2.2:51820", C = "192.0.2.3:443", D = "192.0.2.4:443";

std::string key(uint8_t fill) { return base::base64Encode(std::vector<uint8_t>(32, fill)); }

Profile profileWith(const std::vector<std::string>& endpoints) {
  Profile p;
  p.PrivateKey = key(0x01);
  p.Address = "10.96.0.7/32";
  uint8_t k = 0x20;
  for (const auto& ep : endpoints) p.Entrances.push_back(Entrance{ep, key(k++), 4, 40, 70, 15, 68, 5, 6, 7, 8});
  p.Endpoint = endpoints.empty() ? "" : endpoints[0];
  p.PublicKey = p.Entrances.empty() ? "" : p.Entrances[0].PublicKey;
  return p;
}

struct SupervisorTest : ::testing::Test {
  FakeClock fake;
  ScopedClock useClock{fake};
  LogCapture log;
  FakeNet net;
  std::mutex endpointMu;
  std::vector<std::string> recorded;  // OnEndpoint calls
  std::set<std::string> probesUp;
  std::string kind = "wifi";
  std::shared_ptr<Engine> engine;
  client::WallTime t0;

  void SetUp() override {
    client::hooks() = client::Hooks{};
    auto& h = client::hooks();
    h.OnEndpoint = [this](const std::string& ep) {
      std::lock_guard<std::mutex> g(endpointMu);
      recorded.push_back(ep);
    };
    h.probe = [this](const std::string& url) { return probesUp.count(url) > 0; };
    h.NetKind = [this] { return kind; };
    auto& s = client::settings();
    s.approvedProbes = {"https://approved.test/"};
    s.controlProbes = {"https://control.test/generate_204"};
    client::rememberVerdict("", "whitelist");  // nothing from an earlier test is reused
    client::episode().stopped();
    (void)client::CurrentStatus();
    t0 = fake.now();
  }

  void TearDown() override {
    if (engine) {
      std::weak_ptr<Engine> w = engine;
      engine->Close();
      engine.reset();
      EXPECT_TRUE(LogCapture::eventually([&] { return w.expired(); })) << "the watch task did not end";
    }
    EXPECT_TRUE(client::waitTasksIdle(20s));
  }

  client::EngineDeps deps() {
    client::EngineDeps d;
    d.createDevice = [this](std::unique_ptr<os::TunDevice> tun) -> base::Result<std::unique_ptr<wg::Device>> {
      return std::unique_ptr<wg::Device>(std::make_unique<FakeDevice>(net, std::move(tun)));
    };
    d.wrap = [](std::unique_ptr<os::TunDevice> t, const Profile&, std::function<void(std::vector<uint8_t>)>) {
      return t;
    };
    return d;
  }

  // Starts with time allowed to run `budget` from now (Start must finish within it).
  base::Error start(const Profile& p, std::chrono::milliseconds budget = 9s) {
    fake.limitTo(budget);
    auto r = Engine::Start(std::make_unique<FakeTun>(&net.tunClosed), p, deps());
    if (r.ok()) engine = r.value;
    return r.err;
  }

  // Lets virtual time run to t0 + at and waits until the supervisor is parked beyond it.
  void runUntil(std::chrono::milliseconds at) {
    fake.limitTo(std::chrono::duration_cast<std::chrono::milliseconds>(t0 + at - fake.now()));
    ASSERT_TRUE(LogCapture::eventually([&] { return fake.parked(); })) << "supervisor never waited past " << at.count();
  }

  std::vector<std::string> events(std::initializer_list<const char*> prefixes) const {
    std::vector<std::string> out;
    for (auto& l : log.lines())
      for (auto p : prefixes)
        if (l.rfind(p, 0) == 0) {
          out.push_back(l);
          break;
        }
    return out;
  }
  std::vector<std::string> endpointsRecorded() {
    std::lock_guard<std::mutex> g(endpointMu);
    return recorded;
  }
  std::vector<int64_t> initiations() {
    std::lock_guard<std::mutex> g(net.mu);
    auto out = net.initiations;
    for (auto& t : out) t -= client::unixSeconds(t0);
    return out;
  }
};

TEST_F(SupervisorTest, StartsOnTheFirstEntranceThatAnswers) {
  net.setLive({C});
  ASSERT_FALSE(start(profileWith({A, B, C})));
  EXPECT_EQ(events({"tun.", "hs."}),
            (std::vector<std::string>{"hs.fail", "tun.next endpoint=" + B, "hs.fail", "tun.next endpoint=" + C, "hs.ok",
                                      "tun.ready endpoint=" + C}));
  EXPECT_EQ(endpointsRecorded(), std::vector<std::string>{C});
  EXPECT_EQ(net.endpointsSet(), (std::vector<std::string>{A, B, C}));
  auto s = engine->state();
  EXPECT_EQ(s.index, 2);
  EXPECT_EQ(s.live, 2);
  EXPECT_FALSE(s.waiting);
  EXPECT_TRUE(events({"net.check"}).empty());
}

TEST_F(SupervisorTest, OnlyARecentHandshakeCounts) {
  for (auto [age, counts] : {std::pair{179, true}, std::pair{200, false}}) {
    FakeNet fresh;
    std::swap(net.staleHs, fresh.staleHs);
    net.staleHs[A] = client::unixSeconds(fake.now()) - age;
    bool tunClosed = false;
    fake.limitTo(9s);
    auto r = Engine::Start(std::make_unique<FakeTun>(&tunClosed), profileWith({A}), deps());
    EXPECT_EQ(r.ok(), counts) << age;
    EXPECT_EQ(tunClosed, !counts) << age;
    if (r.ok()) {
      std::weak_ptr<Engine> w = r.value;
      r.value->Close();
      r.value.reset();
      ASSERT_TRUE(LogCapture::eventually([&] { return w.expired(); }));
    } else {
      EXPECT_TRUE(r.err.is("handshake"));
    }
    net.closed = false;
  }
}

TEST_F(SupervisorTest, HealthyRoundsKeepTheEntrance) {
  net.setLive({A});
  ASSERT_FALSE(start(profileWith({A, B})));
  runUntil(25s);
  EXPECT_EQ(initiations(), (std::vector<int64_t>{0, 10, 20}));  // start, then one forced per round
  {
    std::lock_guard<std::mutex> g(net.mu);
    EXPECT_EQ(net.releases, 2);
  }
  EXPECT_EQ(net.endpointsSet(), std::vector<std::string>{A});
  EXPECT_TRUE(events({"tun.next", "net.check"}).empty());
  EXPECT_EQ(engine->state().fails, 0);
}

TEST_F(SupervisorTest, SecondFailedRoundAsksTheCheckAtMostOncePerMinute) {
  net.setLive({A});
  probesUp = {"https://control.test/generate_204"};
  ASSERT_FALSE(start(profileWith({A, B})));
  net.setLive({});
  runUntil(15s);  // round 1 at 10 s: A and B fail, back to A
  EXPECT_EQ(net.endpointsSet(), (std::vector<std::string>{A, B, A}));
  EXPECT_EQ(engine->state().fails, 1);
  EXPECT_TRUE(events({"net.check"}).empty());

  runUntil(30s);  // round 2 at 24 s
  EXPECT_EQ(events({"net.check"}),
            std::vector<std::string>{
                "net.check kind=wifi mobile=false allowed=false control=true entry=false verdict=entry_closed"});
  EXPECT_FALSE(engine->state().waiting);
  EXPECT_EQ(client::CurrentStatus().verdict, "entry_closed");

  runUntil(90s);  // rounds every 14 s; the last check was at 28 s
  EXPECT_EQ(events({"net.check"}).size(), 1u);
  runUntil(100s);  // the round of 94 s ends at 98 s, 70 s after the check
  EXPECT_EQ(events({"net.check"}).size(), 2u);
  EXPECT_GE(engine->state().fails, 6);
}

TEST_F(SupervisorTest, RotatesToTheNextLiveEntrance) {
  net.setLive({A});
  ASSERT_FALSE(start(profileWith({A, B, C})));
  net.setLive({B});
  runUntil(15s);
  EXPECT_EQ(net.endpointsSet(), (std::vector<std::string>{A, B}));
  EXPECT_EQ(events({"tun.next", "tun.ready"}),
            (std::vector<std::string>{"tun.ready endpoint=" + A, "tun.next endpoint=" + B, "tun.ready endpoint=" + B}));
  EXPECT_EQ(endpointsRecorded(), (std::vector<std::string>{A, B}));
  auto s = engine->state();
  EXPECT_EQ(s.index, 1);
  EXPECT_EQ(s.live, 1);
  EXPECT_EQ(s.fails, 0);
}

TEST_F(SupervisorTest, FailedRotationReturnsToTheLastGoodEntrance) {
  net.setLive({C});
  ASSERT_FALSE(start(profileWith({A, B, C, D})));  // live = 2
  net.setLive({});
  runUntil(25s);  // round at 14 s: C (proof), D, A, B, then back to C
  EXPECT_EQ(net.endpointsSet(), (std::vector<std::string>{A, B, C, D, A, B, C}));
  auto s = engine->state();
  EXPECT_EQ(s.index, 2);
  EXPECT_EQ(s.live, 2);
}

TEST_F(SupervisorTest, AllowListRegimeIsWaitedOut) {
  probesUp = {"https://approved.test/"};
  kind = "cellular";
  ASSERT_FALSE(start(profileWith({A, B}), 6s));
  auto s = engine->state();
  EXPECT_TRUE(s.waiting);
  EXPECT_TRUE(s.down);
  {
    std::lock_guard<std::mutex> g(net.mu);
    EXPECT_FALSE(net.up);  // parked between rounds
  }
  auto st = client::CurrentStatus();
  EXPECT_TRUE(st.waiting);
  EXPECT_EQ(st.verdict, "whitelist");
  EXPECT_TRUE(st.notice);

  runUntil(66s);  // rounds at 9, 28 and 62 s, each 4 s of proofs
  EXPECT_EQ(events({"net.whitelist"}),
            (std::vector<std::string>{"net.whitelist attempt=1 pause=5s", "net.whitelist attempt=2 pause=15s",
                                      "net.whitelist attempt=3 pause=30s", "net.whitelist attempt=4 pause=30s"}));
  EXPECT_EQ(events({"net.check"}).size(), 4u);  // every waiting round checks afresh
  EXPECT_FALSE(client::CurrentStatus().notice);  // one notice per regime
  {
    std::lock_guard<std::mutex> g(net.mu);
    EXPECT_FALSE(net.up);
    // A round that brings the device up leaves the handshake to the peer's own start: no second,
    // immediate initiation right behind it.
    EXPECT_EQ(net.releases, 0);
  }

  net.setLive({B});
  runUntil(100s);  // the round at 96 s finds B
  EXPECT_EQ(events({"net.whitelist.end"}), std::vector<std::string>{"net.whitelist.end"});
  s = engine->state();
  EXPECT_FALSE(s.waiting);
  EXPECT_FALSE(s.down);
  EXPECT_EQ(s.pace, 0);
  EXPECT_EQ(s.live, 1);
  EXPECT_FALSE(client::CurrentStatus().waiting);
  EXPECT_EQ(endpointsRecorded(), std::vector<std::string>{B});
}

TEST_F(SupervisorTest, ARegimeThatEndsOnTheParkedEntranceEndsAtTheNextRound) {
  probesUp = {"https://approved.test/"};
  kind = "cellular";
  ASSERT_FALSE(start(profileWith({A, B}), 6s));
  ASSERT_TRUE(engine->state().waiting);
  // The entrance the device was parked on answers again: bringing the device up completes its
  // handshake at once, before the round looks at the handshake time. That handshake proves the
  // tunnel; the round must not wait for a newer one.
  {
    std::lock_guard<std::mutex> g(net.mu);
    ASSERT_EQ(net.endpoint, B);
  }
  net.setLive({B});
  runUntil(12s);  // the round after the 5 s pause
  EXPECT_EQ(events({"net.whitelist.end"}), std::vector<std::string>{"net.whitelist.end"});
  EXPECT_EQ(events({"net.check"}).size(), 1u) << "the round failed and asked the check again";
  auto s = engine->state();
  EXPECT_FALSE(s.waiting);
  EXPECT_EQ(s.live, 1);
}

TEST_F(SupervisorTest, RejoinWhileWaitingRestartsThePausesAtOnce) {
  probesUp = {"https://approved.test/"};
  kind = "hotspot";
  ASSERT_FALSE(start(profileWith({A, B}), 6s));
  runUntil(40s);  // attempts 1..3; parked in the 30 s pause that began at 32 s (time stands there)
  ASSERT_EQ(events({"net.whitelist attempt"}).back(), "net.whitelist attempt=3 pause=30s");
  size_t before;
  {
    std::lock_guard<std::mutex> g(net.mu);
    before = net.upTimes.size();
  }

  fake.limitTo(6s);  // the pending pause would end 30 s from now: only a woken round can run
  engine->Rejoin();
  ASSERT_TRUE(LogCapture::eventually([&] { return events({"net.whitelist attempt"}).size() == 4; }));
  EXPECT_EQ(events({"net.whitelist attempt"}).back(), "net.whitelist attempt=1 pause=5s");
  EXPECT_TRUE(log.has("net.rejoin whitelist reset"));
  std::lock_guard<std::mutex> g(net.mu);
  ASSERT_GT(net.upTimes.size(), before);
  // The round brought the device up when Rejoin came, not at the end of the pause (62 s).
  EXPECT_EQ(net.upTimes[before] - client::unixSeconds(t0), 32);
}

TEST_F(SupervisorTest, RejoinWhileRunningRenewsTheBindAndInitiatesAtOnce) {
  net.setLive({A});
  ASSERT_FALSE(start(profileWith({A})));
  runUntil(3s);
  engine->Rejoin();
  EXPECT_EQ(initiations(), (std::vector<int64_t>{0, 0}));  // not held back by the 5 s spacing
  {
    std::lock_guard<std::mutex> g(net.mu);
    EXPECT_EQ(net.binds, 1);
  }
  EXPECT_TRUE(log.has("net.rejoin"));
}

TEST_F(SupervisorTest, CloseIsSafeTwiceAndEndsAWaitInProgress) {
  net.setLive({A});
  ASSERT_FALSE(start(profileWith({A, B})));
  net.setLive({});
  runUntil(11s);  // parked inside the proof of the round at 10 s
  engine->Close();
  engine->Close();
  client::Close(nullptr);
  client::Rejoin(nullptr);
  engine->Rejoin();  // after Close: nothing
  std::weak_ptr<Engine> w = engine;
  engine.reset();
  ASSERT_TRUE(LogCapture::eventually([&] { return w.expired(); }));
  EXPECT_EQ(net.endpointsSet(), std::vector<std::string>{A});  // the rotation stopped
  EXPECT_EQ(events({"tun.stop"}).size(), 1u);
  EXPECT_TRUE(net.closed);
  EXPECT_TRUE(net.tunClosed);
  EXPECT_FALSE(log.has("net.rejoin"));
}

TEST_F(SupervisorTest, StartErrorsCloseTheDevice) {
  struct Case {
    const char* name;
    Profile p;
    const char* err;
    bool deviceMade;
  };
  auto badFirst = profileWith({A, B});
  badFirst.Entrances[0].PublicKey = "short";
  auto badPrivate = profileWith({A});
  badPrivate.PrivateKey = key(1).substr(0, 20);
  std::vector<Case> cases = {
      {"no entrance", profileWith({}), "endpoint", false},
      {"bad entrance key", badFirst, "key", false},
      {"bad private key", badPrivate, "key", false},
      {"nothing answers", profileWith({A, B}), "handshake", true},
  };
  for (auto& c : cases) {
    FakeNet n;
    bool tunClosed = false;
    auto d = deps();
    bool made = false;
    d.createDevice = [&](std::unique_ptr<os::TunDevice> tun) -> base::Result<std::unique_ptr<wg::Device>> {
      made = true;
      return std::unique_ptr<wg::Device>(std::make_unique<FakeDevice>(n, std::move(tun)));
    };
    fake.limitTo(60s);
    auto r = Engine::Start(std::make_unique<FakeTun>(&tunClosed), c.p, d);
    EXPECT_TRUE(r.err.is(c.err)) << c.name << ": " << base::text(r.err);
    EXPECT_TRUE(tunClosed) << c.name;
    EXPECT_EQ(made, c.deviceMade) << c.name;
  }
}

TEST_F(SupervisorTest, EngineRefusalOnStartIsReturned) {
  net.failSet = "errno=22";
  EXPECT_TRUE(start(profileWith({A})).is("errno=22"));
  EXPECT_TRUE(net.tunClosed);
  EXPECT_TRUE(net.closed);
}

TEST_F(SupervisorTest, EntranceThatCannotBeConfiguredIsSkipped) {
  auto p = profileWith({A, B, C});
  p.Entrances[1].PublicKey = "bm90IDMyIGJ5dGVz";
  net.setLive({C});
  ASSERT_FALSE(start(p));
  EXPECT_EQ(events({"tun."}), (std::vector<std::string>{"tun.next err=key", "tun.next endpoint=" + C,
                                                        "tun.ready endpoint=" + C}));
}

TEST_F(SupervisorTest, RepeatedFailedStartsReuseTheVerdict) {
  for (int i = 0; i < 2; ++i) {
    bool tunClosed = false;
    fake.limitTo(20s);
    auto r = Engine::Start(std::make_unique<FakeTun>(&tunClosed), profileWith({A}), deps());
    EXPECT_TRUE(r.err.is("handshake"));
    net.closed = false;
  }
  EXPECT_EQ(events({"net.check"}),
            (std::vector<std::string>{
                "net.check kind=wifi mobile=false allowed=false control=false entry=false verdict=no_net",
                "net.check skipped verdict=no_net"}));
  EXPECT_EQ(client::CurrentStatus().verdict, "");  // Close after the failed start ended the episode
}

}  // namespace

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A push body listing entries "ip:port" with keys.
std::string pushDoc(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = R"({"version":3,"entries":[)";
  for (size_t i = 0; i < entries.size(); ++i) {
    auto colon = entries[i].first.rfind(':');
    if (i) out += ",";
    out += R"({"ip":")" + entries[i].first.substr(0, colon) + R"(","port":)" + entries[i].first.substr(colon + 1) +
           R"(,"api":1,"publicKey":")" + entries[i].second + R"(","jc":3,"jmin":10,"jmax":20,"s1":1,"s2":2,)" +
           R"("h1":11,"h2":12,"h3":13,"h4":14})";
  }
  return out + R"(],"subscribe":{"ios":true,"android":false}})";
}

const std::string X = "198.51.100.10:51820", Y = "198.51.100.11:51820";

struct PushTest : SupervisorTest {
  testing_support::TempDir stateDir;
  void SetUp() override {
    SupervisorTest::SetUp();
    client::hooks().StateDir = stateDir.path();
    net.setLive({B});
    ASSERT_FALSE(start(profileWith({A, B})));  // running on B
    ASSERT_EQ(engine->state().live, 1);
  }
  std::vector<std::string> pushEvents() { return events({"push."}); }
};

TEST_F(PushTest, ListWithTheCurrentEntranceKeepsIt) {
  auto body = pushDoc({{X, key(0x40)}, {B, key(0x21)}});
  size_t sets = net.endpointsSet().size();
  engine->applyPush(bytes(body));
  EXPECT_EQ(pushEvents(), std::vector<std::string>{"push.keep endpoint=" + B});
  EXPECT_EQ(net.endpointsSet().size(), sets);  // the engine was not touched
  auto s = engine->state();
  ASSERT_EQ(s.list.size(), 2u);
  EXPECT_EQ(s.list[0].Endpoint, X);
  EXPECT_EQ(s.list[0].Obf.H4, 14);
  EXPECT_EQ(s.index, 1);
  EXPECT_EQ(s.live, 1);

  auto stored = client::Load(stateDir.path());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Entrances, s.list);
  EXPECT_EQ(stored->Endpoint, X);  // the first new entrance over the profile's own
  EXPECT_EQ(stored->PublicKey, key(0x40));
  EXPECT_EQ(stored->Obf.Jc, 3);
  EXPECT_FALSE(stored->ShowSubscribe);
  EXPECT_EQ(stored->PrivateKey, key(0x01));
}

TEST_F(PushTest, ListWithoutTheCurrentEntranceSwitchesToItsFirst) {
  engine->applyPush(bytes(pushDoc({{X, key(0x40)}, {Y, key(0x41)}})));
  EXPECT_EQ(pushEvents(), std::vector<std::string>{"push.ready endpoint=" + X});
  EXPECT_EQ(net.endpointsSet().back(), X);
  EXPECT_EQ(endpointsRecorded().back(), X);
  {
    std::lock_guard<std::mutex> g(net.mu);
    EXPECT_NE(net.configs.back().find("\njc=3\njmin=10\njmax=20\ns1=1\ns2=2\nh1=11\nh2=12\nh3=13\nh4=14\n"),
              std::string::npos);
  }
  auto s = engine->state();
  EXPECT_EQ(s.index, 0);
  EXPECT_EQ(s.live, 0);
  ASSERT_TRUE(client::Load(stateDir.path()).ok());

  // The next round proves the new entrance (X answers now).
  net.setLive({X});
  runUntil(20s);
  EXPECT_EQ(engine->state().fails, 0);
}

TEST_F(PushTest, SameBodyTwiceIsAppliedOnce) {
  auto body = bytes(pushDoc({{X, key(0x40)}}));
  engine->applyPush(body);
  engine->applyPush(body);
  EXPECT_EQ(pushEvents().size(), 1u);
  EXPECT_EQ(net.endpointsSet().back(), X);
  // A different body is applied again.
  engine->applyPush(bytes(pushDoc({{Y, key(0x41)}})));
  EXPECT_EQ(pushEvents().size(), 2u);
}

TEST_F(PushTest, BadBodiesAreIgnoredWithoutTouchingTheEngine) {
  const std::vector<std::string> bad = {
      "",
      "not json",
      R"({"version":3,"entries":[]})",
      R"({"version":3})",
      R"([1,2])",
      R"({"entries":[{"port":51820,"publicKey":"x"}]})",          // no ip
      R"({"entries":[{"ip":"198.51.100.1","port":51820}]})",      // no key
      R"({"entries":[{"ip":"198.51.100.1","port":0,"publicKey":"k"}]})",  // no usable port
      R"({"entries":[{"ip":7,"port":51820,"publicKey":"k"}]})",   // wrong type
      R"({"entries":{"ip":"198.51.100.1"}})",
  };
  size_t sets = net.endpointsSet().size();
  auto before = engine->state();
  for (const auto& b : bad) engine->applyPush(bytes(b));
  EXPECT_EQ(net.endpointsSet().size(), sets);
  EXPECT_EQ(engine->state().list, before.list);
  EXPECT_TRUE(pushEvents().empty());
  EXPECT_FALSE(os::fileExists(stateDir.file("session.json")));
}

TEST_F(PushTest, EngineRefusalIsLoggedAndTheListStays) {
  net.failSet = "errno=22";
  auto body = bytes(pushDoc({{X, key(0x40)}}));
  engine->applyPush(body);
  EXPECT_EQ(pushEvents(), std::vector<std::string>{"push.use err=errno=22"});
  EXPECT_EQ(engine->state().list.at(0).Endpoint, X);
  EXPECT_FALSE(os::fileExists(stateDir.file("session.json")));
  net.failSet.clear();
  engine->applyPush(body);  // the digest was kept: the same message stays ignored
  EXPECT_EQ(pushEvents().size(), 1u);
}

// The service passes the traffic block again as soon as a push is stored: the new entrances'
// QUIC permits and routes must not wait for the block loop's next round.
TEST_F(PushTest, TheStoredPushIsToldOnceItIsOnDisk) {
  std::vector<std::string> told;  // the stored first entrance at each call
  client::hooks().OnProfileSaved = [&] {
    auto stored = client::Load(stateDir.path());
    told.push_back(stored ? stored->Entrances.at(0).Endpoint : "unreadable");
  };
  engine->applyPush(bytes("not json"));
  EXPECT_TRUE(told.empty());
  engine->applyPush(bytes(pushDoc({{X, key(0x40)}, {B, key(0x21)}})));  // keeps B
  EXPECT_EQ(told, std::vector<std::string>{X});
  engine->applyPush(bytes(pushDoc({{Y, key(0x41)}})));  // switches to Y
  EXPECT_EQ(told, (std::vector<std::string>{X, Y}));
  // Nothing stored, nothing told: an engine refusal, and a profile that cannot be written.
  net.failSet = "errno=22";
  engine->applyPush(bytes(pushDoc({{X, key(0x42)}})));
  net.failSet.clear();
  client::hooks().StateDir = stateDir.file("missing/dir");
  engine->applyPush(bytes(pushDoc({{X, key(0x43)}, {Y, key(0x41)}})));
  EXPECT_EQ(told.size(), 2u);
}

TEST_F(PushTest, PushAfterCloseIsIgnored) {
  engine->Close();
  engine->applyPush(bytes(pushDoc({{X, key(0x40)}})));
  EXPECT_TRUE(pushEvents().empty());
}

TEST(GateFromPush, DigestAndErrors) {
  std::string body = pushDoc({{X, key(0x40)}});
  auto d = client::gateFromPush(bytes(body));
  ASSERT_TRUE(d.ok()) << base::text(d.err);
  EXPECT_EQ(d->version, 3);
  EXPECT_TRUE(d->ios);
  ASSERT_EQ(d->entries.size(), 1u);
  EXPECT_EQ(d->entries[0].IP, "198.51.100.10");
  auto b = bytes(body);
  EXPECT_EQ(d->sum, crypto::sha256(b));
  EXPECT_TRUE(client::gateFromPush(bytes(R"({"entries":[]})")).err.is("entries"));
  EXPECT_TRUE(client::gateFromPush(bytes(R"({"entries":null})")).err.is("entries"));
  EXPECT_TRUE(client::gateFromPush(bytes("{")).err);
  EXPECT_FALSE(client::gateFromPush(bytes("{")).err.is("entries"));
}

}  // namespace
