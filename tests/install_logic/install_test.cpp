// The elevated installation's steps over a recording service manager and real files in a
// temporary program directory: result codes, what is set on the service, the firewall calls, and
// what a failure puts back.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <span>

#include "base/encoding.h"
#include "client/log.h"
#include "crypto/crypto.h"
#include "os/file.h"
#include "os/file_stream.h"
#include "client/account/profile.h"
#include "os/store.h"
#include "program/build.h"
#include "program/install/install.h"
#include "program/install/uninstall.h"
#include "program/link/app.h"
#include "program/link/proto.h"
#include "tests/support/temp_dir.h"

namespace program {
namespace {

using namespace std::chrono_literals;

struct Record {
  std::vector<std::string> calls;
  bool exists = false, running = false, stops = true, createFails = false, removeFails = false;
  // How long a stop stays pending, in the time the installer has slept since the control.
  std::chrono::milliseconds stopTakes{0}, slept{0}, stopAt{0};
  bool stopping = false;
  os::ServiceConfig config;
  std::vector<std::chrono::milliseconds> restarts;
  std::chrono::seconds reset{0};
  int starts = 0;
  // Scripts of a start and of the state read after it; unset, a start simply runs.
  std::function<base::Error(Record&)> onStart;
  std::function<os::ServiceRunState(Record&)> onState;
};

struct FakeService : os::ManagedService {
  explicit FakeService(Record& r) : r(r) {}
  base::Result<os::ServiceRunState> state() override {
    if (r.onState) return r.onState(r);
    if (r.stopping && r.slept - r.stopAt >= r.stopTakes) r.stopping = r.running = false;
    if (r.stopping) return os::ServiceRunState::StopPending;
    return r.running ? os::ServiceRunState::Running : os::ServiceRunState::Stopped;
  }
  base::Error sendStop() override {
    r.calls.push_back("stop");
    if (!r.stops || !r.running || r.stopping) return base::fail("stop: error 1061");
    r.stopping = true;
    r.stopAt = r.slept;
    return {};
  }
  base::Result<os::ServiceConfig> config() override { return r.config; }
  base::Error update(const os::ServiceConfig& c) override {
    r.calls.push_back("update");
    r.config = c;
    return {};
  }
  base::Error setRecovery(const std::vector<std::chrono::milliseconds>& d, std::chrono::seconds reset) override {
    r.calls.push_back("recovery");
    r.restarts = d;
    r.reset = reset;
    return {};
  }
  base::Error start() override {
    r.calls.push_back("start");
    if (state().value != os::ServiceRunState::Stopped) return base::fail("start: error 1056");
    ++r.starts;
    if (r.onStart) return r.onStart(r);
    r.running = true;
    return {};
  }
  base::Error remove() override {
    r.calls.push_back("delete");
    if (r.removeFails) return base::fail("delete: error 5");
    // Marked for deletion: a running service goes only when it stops.
    if (!r.running) r.exists = false;
    return {};
  }
  Record& r;
};

struct FakeManager : os::ServiceManager {
  explicit FakeManager(Record& r) : r(r) {}
  base::Result<std::unique_ptr<os::ManagedService>> open(const std::string& name) override {
    EXPECT_EQ(name, "Kvarnel");
    if (!r.exists) return base::fail("missing");
    return std::unique_ptr<os::ManagedService>(new FakeService(r));
  }
  base::Result<std::unique_ptr<os::ManagedService>> create(const os::ServiceConfig& c) override {
    r.calls.push_back("create");
    if (r.createFails) return base::fail("create: error 5");
    r.exists = true;
    r.config = c;
    return std::unique_ptr<os::ManagedService>(new FakeService(r));
  }
  Record& r;
};

std::string sha(const std::string& s) {
  auto d = crypto::sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  return base::hexEncode(d);
}

struct Install : ::testing::Test {
  testing_support::TempDir root;
  Record rec;
  std::vector<std::vector<std::string>> commands;
  std::string self;
  bool scmOpened = false;
  InstallEnv saved = installEnv();
  UninstallEnv savedU = uninstallEnv();
  std::vector<os::UninstallEntry> entries;
  int64_t nanos = 1718000000000000000;

  void SetUp() override {
    self = root.file("download.exe");
    ASSERT_FALSE(os::writeFileWhole(self, "new build"));
    InstallEnv& e = installEnv();
    std::string base = root.path();
    e.env = [base](const std::string& name) { return name == "ProgramFiles" ? base : std::string(); };
    e.selfPath = [this] { return base::Result<std::string>(self); };
    e.samePath = [](const std::string& a, const std::string& b) { return a == b; };
    e.connect = [this]() -> base::Result<std::unique_ptr<os::ServiceManager>> {
      scmOpened = true;
      return std::unique_ptr<os::ServiceManager>(new FakeManager(rec));
    };
    e.serviceDir = [this] { return root.file("svc"); };
    e.run = [this](std::chrono::milliseconds, const std::vector<std::string>& c) { commands.push_back(c); };
    // Sleeping moves the installer's clock: its waits end without taking the time.
    e.sleep = [this](std::chrono::milliseconds d) {
      rec.slept += d;
      nanos += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    };
    e.nowNanos = [this] { return nanos++; };
    uninstallEnv().writeEntry = [this](const os::UninstallEntry& x) {
      entries.push_back(x);
      return base::Error();
    };
  }
  void TearDown() override {
    installEnv() = saved;
    uninstallEnv() = savedU;
  }
  std::string exe() { return programExe(); }
  std::string installed() { return os::readFile(exe()).value; }
  std::string log() { return os::readFile(os::joinPath(root.file("svc"), "vpn.log")).value; }
  std::vector<std::string> oldFiles() {
    std::vector<std::string> out;
    for (auto& n : os::listDir(programDir()).value)
      if (n.find(".old-") != std::string::npos) out.push_back(n);
    return out;
  }
};

TEST_F(Install, FreshInstallCreatesTheServiceAsTheTableSays) {
  ASSERT_EQ(installService(""), kInstalled) << log();
  EXPECT_EQ(installed(), "new build");
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"create", "recovery", "start"}));
  EXPECT_EQ(rec.config.name, "Kvarnel");
  EXPECT_EQ(rec.config.displayName, "Кварнел");
  EXPECT_EQ(rec.config.description, kServiceDescription);
  EXPECT_EQ(rec.config.commandLine, "\"" + exe() + "\" --service");
  EXPECT_EQ(rec.config.type, 0x10u);
  EXPECT_EQ(rec.config.startType, 2u);
  EXPECT_EQ(rec.config.errorControl, 1u);
  EXPECT_EQ(rec.restarts, (std::vector<std::chrono::milliseconds>{2000ms, 5000ms, 30000ms}));
  EXPECT_EQ(rec.reset, std::chrono::seconds(86400));
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0], (std::vector<std::string>{"netsh", "advfirewall", "firewall", "delete", "rule", "name=Кварнел"}));
  EXPECT_EQ(commands[1], (std::vector<std::string>{"netsh", "advfirewall", "firewall", "delete", "rule", "name=all",
                                                   "program=" + exe()}));
  EXPECT_EQ(commands[2], (std::vector<std::string>{"netsh", "advfirewall", "firewall", "add", "rule", "name=Кварнел",
                                                   "dir=in", "action=allow", "program=" + exe(), "enable=yes",
                                                   "profile=any"}));
  EXPECT_TRUE(oldFiles().empty());
  EXPECT_NE(log().find(" install.dll err=missing\n"), std::string::npos) << log();
  EXPECT_NE(log().find(" install.ok build=86\n"), std::string::npos) << log();
}

TEST_F(Install, OverARunningServiceStopsItUpdatesItAndSetsTheOldFileAside) {
  ASSERT_FALSE(os::makeDirs(programDir()));
  ASSERT_FALSE(os::writeFileWhole(exe(), "old build"));
  rec.exists = rec.running = true;
  rec.config.type = 0x110;  // what was read stays
  rec.config.startType = 3;
  rec.config.commandLine = "old";
  ASSERT_EQ(installService(""), kInstalled) << log();
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"stop", "update", "recovery", "start"}));
  EXPECT_EQ(rec.config.type, 0x110u);
  EXPECT_EQ(rec.config.startType, 2u);
  EXPECT_EQ(rec.config.commandLine, "\"" + exe() + "\" --service");
  EXPECT_EQ(installed(), "new build");
  auto old = oldFiles();
  ASSERT_EQ(old.size(), 1u);
  // Named by the clock after the stop's one wait of 250 ms.
  EXPECT_EQ(old[0], "Кварнел.exe.old-1718000000250000000");
  EXPECT_EQ(os::readFile(os::joinPath(programDir(), old[0])).value, "old build");

  // The service's next start removes it, and nothing else.
  ASSERT_FALSE(os::writeFileWhole(os::joinPath(programDir(), "Кварнел.exe.older"), "keep"));
  dropOldFiles();
  EXPECT_TRUE(oldFiles().empty());
  EXPECT_TRUE(os::fileExists(os::joinPath(programDir(), "Кварнел.exe.older")));
  EXPECT_TRUE(os::fileExists(exe()));
}

TEST_F(Install, TheHashIsCheckedBeforeAnythingElse) {
  std::string upper = sha("new build");
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(installService(upper), kInstalled) << log();

  rec = Record{};
  scmOpened = false;
  ASSERT_FALSE(os::writeFileWhole(self, "tampered"));
  // The full-length one last: its line is the one looked for (each run claims the log directory anew).
  for (std::string bad : {std::string("zz"), sha("new build").substr(2), sha("new build")}) {
    EXPECT_EQ(installService(bad), kHashMismatch) << bad;
  }
  EXPECT_FALSE(scmOpened);
  EXPECT_EQ(installed(), "new build");
  EXPECT_NE(log().find(" install.hash want=" + sha("new build") + " got=" + sha("tampered") + "\n"), std::string::npos)
      << log();
}

TEST_F(Install, AFileSwappedAfterTheStartIsNotWhatGetsInstalled) {
  // The swap comes while the installer makes its log directory ready, after its start. Where the
  // held file refuses the rename (Windows), the swap fails; elsewhere the open file stays the old one.
  for (std::string hash : {std::string(), sha("new build")}) {
    SCOPED_TRACE(hash.empty() ? "without a hash" : "with the hash");
    rec = Record{};
    ASSERT_FALSE(os::writeFileWhole(self, "new build"));
    std::string aside = self + ".aside-" + std::to_string(nanos);
    bool swapped = false;
    installEnv().serviceDir = [&] {
      if (!os::renameFile(self, aside)) swapped = !os::writeFileWhole(self, "swapped");
      return root.file("svc");
    };
    EXPECT_EQ(installService(hash), kInstalled) << log();
    EXPECT_EQ(installed(), "new build") << (swapped ? "swapped by path" : "swap refused");
  }
}

TEST_F(Install, FromTheProgramExecutableItselfNothingIsReadOrCopied) {
  ASSERT_FALSE(os::makeDirs(programDir()));
  ASSERT_FALSE(os::writeFileWhole(exe(), "installed build"));
  self = exe();
  rec.exists = true;
  ASSERT_EQ(installService(""), kInstalled);
  EXPECT_EQ(installed(), "installed build");
  EXPECT_TRUE(oldFiles().empty());
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"update", "recovery", "start"}));
  EXPECT_EQ(commands.size(), 3u);
}

TEST_F(Install, FailuresPutThePreviousCopyAndServiceBack) {
  struct Case {
    const char* what;
    std::function<void(Install&)> arrange;
    int code;
    const char* logged;
  } cases[] = {
      {"service does not stop", [](Install& t) { t.rec.stops = false; }, kNotStopped, " install.stop failed\n"},
      {"copy cannot be written", [](Install& t) { ASSERT_FALSE(os::makeDirs(t.exe() + ".new")); }, kNotReplaced,
       " install.copy err="},
      {"new copy's service never starts",
       [](Install& t) {
         // Each start runs what the program file holds: the new copy never comes up, the old one does.
         t.rec.onStart = [&t](Record& r) -> base::Error {
           if (t.installed() == "new build") return base::fail("start: error 1053");
           r.running = true;
           return {};
         };
       },
       kNotStarted, " install.late gave up after=150s starts=3\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    rec = Record{};
    testing_support::TempDir fresh;
    std::string base = fresh.path();
    installEnv().env = [base](const std::string& n) { return n == "ProgramFiles" ? base : std::string(); };
    installEnv().serviceDir = [base] { return os::joinPath(base, "svc"); };
    ASSERT_FALSE(os::makeDirs(programDir()));
    ASSERT_FALSE(os::writeFileWhole(exe(), "old build"));
    rec.exists = rec.running = true;
    c.arrange(*this);
    EXPECT_EQ(installService(""), c.code);
    EXPECT_EQ(installed(), "old build");
    EXPECT_TRUE(rec.running) << "the previous service runs again";
    // One that refuses the stop was given as long as a stop of the service can take.
    if (c.code == kNotStopped) {
      EXPECT_GE(rec.slept, 120s);
    }
    std::string l = os::readFile(os::joinPath(os::joinPath(base, "svc"), "vpn.log")).value;
    EXPECT_NE(l.find(c.logged), std::string::npos) << l;
  }
}

// The service's own stop may wait out a route script before it ends: the installer waits for it
// and replaces it, and in no case is the old one left stopping with nothing to start it again.
TEST_F(Install, AServiceThatStopsSlowlyIsWaitedOutAndReplaced) {
  ASSERT_FALSE(os::makeDirs(programDir()));
  for (auto takes : {20s, 100s, 150s}) {
    SCOPED_TRACE(takes.count());
    ASSERT_FALSE(os::writeFileWhole(exe(), "old build"));
    rec = Record{};
    rec.exists = rec.running = true;
    rec.stopTakes = takes;
    EXPECT_EQ(installService(""), kInstalled) << log();
    EXPECT_EQ(installed(), "new build");
    rec.slept += 3600s;  // whatever was still under way has ended
    EXPECT_EQ(rec.starts, 1);
    EXPECT_TRUE(rec.running) << "a service runs";
    EXPECT_EQ(rec.calls.back(), "start");
  }
  // One that was still starting takes the control once it runs.
  rec = Record{};
  rec.exists = rec.running = true;
  rec.stops = false;
  installEnv().sleep = [this](std::chrono::milliseconds d) {
    rec.slept += d;
    if (rec.slept >= 5s) rec.stops = true;
  };
  EXPECT_EQ(installService(""), kInstalled) << log();
  EXPECT_TRUE(rec.running);
  EXPECT_EQ(rec.starts, 1);
}

// The manager gives up on a first start (error 1053) that a virus scan holds back; the service
// comes up later, or stops and runs on a second start. Neither undoes the install.
TEST_F(Install, AServiceThatComesUpLateIsWaitedOutNotUndone) {
  struct Case {
    const char* what;
    int pendingPolls;  // state reads answering "start pending" after the failed start
    bool stopsInstead;  // then it reads stopped (the manager ended it), not running
    int starts;
    const char* logged;
  } cases[] = {
      {"running soon after the manager's wait", 3, false, 1, " install.late running after=3s starts=1\n"},
      {"running near the end of the wait", 140, false, 1, " install.late running after=140s starts=1\n"},
      {"stopped, a second start runs it", 10, true, 2, " install.late started after=10s starts=2\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir fresh;
    std::string base = fresh.path();
    installEnv().env = [base](const std::string& n) { return n == "ProgramFiles" ? base : std::string(); };
    installEnv().serviceDir = [base] { return os::joinPath(base, "svc"); };
    rec = Record{};
    int pending = 0;
    rec.onStart = [&](Record& r) -> base::Error {
      if (r.starts > 1) {
        r.running = true;
        return {};
      }
      pending = c.pendingPolls;
      return base::fail("start: error 1053");
    };
    rec.onState = [&](Record& r) {
      if (pending > 0) {
        --pending;
        return os::ServiceRunState::StartPending;
      }
      if (r.starts == 1 && !c.stopsInstead) r.running = true;
      return r.running ? os::ServiceRunState::Running : os::ServiceRunState::Stopped;
    };
    EXPECT_EQ(installService(""), kInstalled);
    EXPECT_EQ(rec.starts, c.starts);
    EXPECT_TRUE(rec.running);
    EXPECT_EQ(installed(), "new build");
    std::string l = os::readFile(os::joinPath(os::joinPath(base, "svc"), "vpn.log")).value;
    EXPECT_NE(l.find(" install.start err=start: error 1053\n"), std::string::npos) << l;
    EXPECT_NE(l.find(c.logged), std::string::npos) << l;
    EXPECT_EQ(l.find("install.undo"), std::string::npos) << l;
    EXPECT_NE(l.find(" install.ok build="), std::string::npos) << l;
  }
}

// A start that stays pending, or a service that never runs however often it is started: the wait is
// bounded and the install is undone.
TEST_F(Install, AServiceThatNeverRunsIsUndoneWhenTheWaitEnds) {
  for (bool pendingForever : {true, false}) {
    SCOPED_TRACE(pendingForever ? "pending forever" : "stopped after each start");
    rec = Record{};
    rec.onStart = [](Record&) { return base::fail("start: error 1053"); };
    rec.onState = [pendingForever](Record& r) {
      return pendingForever && r.starts > 0 ? os::ServiceRunState::StartPending : os::ServiceRunState::Stopped;
    };
    EXPECT_EQ(installService(""), kNotStarted);
    EXPECT_GE(rec.slept, std::chrono::duration_cast<std::chrono::milliseconds>(kLateStartWait) - 1s);
    EXPECT_LE(rec.slept, std::chrono::duration_cast<std::chrono::milliseconds>(kLateStartWait) + 1s);
    // The starts of the wait, then the undo's own start (refused while one is still pending).
    EXPECT_EQ(rec.starts, pendingForever ? 1 : kLateStarts + 1);
    EXPECT_NE(log().find(" install.undo start err="), std::string::npos) << log();
    EXPECT_LT(kLateStartWait + 60s, kElevatedWait) << "the app waits longer than the installer";
  }
}

TEST_F(Install, ServiceThatCannotBeCreatedLeavesNoNewCopy) {
  auto listing = [this] {
    std::vector<std::string> names = os::listDir(programDir()).value;
    std::sort(names.begin(), names.end());
    return names;
  };
  rec.createFails = true;
  EXPECT_EQ(installService(""), kNotCreated);
  EXPECT_NE(log().find(" install.create err=create: error 5\n"), std::string::npos) << log();
  EXPECT_EQ(listing(), std::vector<std::string>{}) << "nothing of the new copy stays";

  // An old copy without its service is put back as it was, and only it stays.
  ASSERT_FALSE(os::writeFileWhole(exe(), "old build"));
  rec = Record{};
  rec.createFails = true;
  EXPECT_EQ(installService(""), kNotCreated);
  EXPECT_EQ(installed(), "old build");
  EXPECT_EQ(listing(), std::vector<std::string>{kExeName});
}

TEST(PlaceFile, WithoutAnOldFileTheSetAsideNameIsEmpty) {
  testing_support::TempDir d;
  auto r = placeFile(d.file("a.exe"), "x");
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(*r, "");
  EXPECT_EQ(os::readFile(d.file("a.exe")).value, "x");
  EXPECT_FALSE(os::fileExists(d.file("a.exe.new")));
}

TEST(InstallParameters, TheHashTravelsOnAndExtraComesLast) {
  struct Case {
    std::vector<std::string> args;
    std::string extra, want;
  } cases[] = {
      {{"k.exe"}, "", "--install"},
      {{"k.exe", "--login"}, "--close-old", "--install --close-old"},
      {{"k.exe", "--sha256", "ab12", "--login"}, "", "--install --sha256 ab12"},
      {{"k.exe", "--sha256", "ab12"}, "--close-old", "--install --sha256 ab12 --close-old"},
      {{"k.exe", "--sha256"}, "", "--install"},
      {{"k.exe", "--sha256", "ab --close-old"}, "", "--install --sha256 \"ab --close-old\""},
  };
  for (auto& c : cases) EXPECT_EQ(installParameters(c.args, c.extra), c.want);
}

TEST(Shortcut, QuotesAreDoubledInEveryValue) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"C:\\Users\\O'Brien\\x", "'C:\\Users\\O''Brien\\x'"},
      // PowerShell's other single quotes, each doubled as itself.
      {"a\u2018b", "'a\u2018\u2018b'"},
      {"a\u2019b", "'a\u2019\u2019b'"},
      {"a\u201Ab", "'a\u201A\u201Ab'"},
      {"\u201B", "'\u201B\u201B'"},
      {"x\u2019'\u2018", "'x\u2019\u2019''\u2018\u2018'"},
      // Their neighbours are no quotes: the double ones, the dash, and a cut sequence at the end.
      {"\u201C\u201D\u2017\u2014", "'\u201C\u201D\u2017\u2014'"},
      {"\u041E\u2019\u0411\u0440\u0430\u0439\u0435\u043D", "'\u041E\u2019\u2019\u0411\u0440\u0430\u0439\u0435\u043D'"},
      {"a\xE2\x80", "'a\xE2\x80'"},
  };
  for (auto& c : cases) EXPECT_EQ(psQuote(c.text), c.want) << c.text;
  std::string s = shortcutScript("C:\\a'b\\S.lnk", "C:\\a'b\\D.lnk", "C:\\P\\K.exe", "C:\\P");
  EXPECT_EQ(s,
            "$s=(New-Object -ComObject WScript.Shell).CreateShortcut('C:\\a''b\\S.lnk');$s.TargetPath='C:\\P\\K.exe';"
            "$s.WorkingDirectory='C:\\P';$s.Save();"
            "$s=(New-Object -ComObject WScript.Shell).CreateShortcut('C:\\a''b\\D.lnk');$s.TargetPath='C:\\P\\K.exe';"
            "$s.WorkingDirectory='C:\\P';$s.Save();");
}

TEST(AutoStart, OnlyAZeroTurnsItOff) {
  testing_support::TempDir d;
  InstallEnv saved = installEnv();
  std::string base = d.path();
  installEnv().env = [base](const std::string& n) { return n == "LOCALAPPDATA" ? base : std::string(); };
  ASSERT_FALSE(os::makeDirs(installDir()));
  std::string file = os::joinPath(installDir(), "autostart");
  EXPECT_TRUE(autoStartOn());
  for (auto [text, on] : std::vector<std::pair<std::string, bool>>{{"0\n", false}, {" 0 ", false}, {"no", true}, {"1", true}, {"00", true}}) {
    ASSERT_FALSE(os::writeFileWhole(file, text));
    EXPECT_EQ(autoStartOn(), on) << text;
  }
  installEnv() = saved;
}

// The service end of the link, in memory: it answers every request with its build, or cannot be
// dialled while it runs no build.
struct FakeLinkEnd {
  int build = 0;
  std::vector<std::string> ops;
  struct Conn : os::LinkConn {
    explicit Conn(FakeLinkEnd& s) : s(s) {}
    void setDeadline(os::LinkClock::time_point) override {}
    base::Result<size_t> read(char* buf, size_t n) override {
      if (pending.empty()) return base::fail("closed");
      size_t k = std::min(n, pending.size());
      pending.copy(buf, k);
      pending.erase(0, k);
      return k;
    }
    base::Error write(std::string_view line) override {
      auto req = decodeRequest(line.substr(0, line.find('\n')));
      if (!req) return req.err;
      s.ops.push_back(req->op);
      LinkReply r;
      r.ok = true;
      r.build = s.build;
      pending += encodeReply(r) + "\n";
      return {};
    }
    void close() override {}
    FakeLinkEnd& s;
    std::string pending;
  };
  AppLink::Dial dial() {
    return [this]() -> base::Result<std::unique_ptr<os::LinkConn>> {
      if (build == 0) return base::fail("no service");
      return std::unique_ptr<os::LinkConn>(new Conn(*this));
    };
  }
};

struct ServiceCheckTest : ::testing::Test {
  testing_support::TempDir dir;
  FakeLinkEnd svc;
  std::unique_ptr<AppLink> link;
  ServiceCheck check;
  struct Run {
    std::string file, params;
    std::chrono::milliseconds limit;
  };
  std::vector<Run> runs;
  // What the elevated run does: succeeds or not, and the build the service answers with after it,
  // from when the app has slept this long after the run.
  bool installs = true;
  int buildAfter = buildNumber;
  std::chrono::milliseconds answersAfter{0}, slept{0};
  // The app's clock: moved only by its sleeps, so the waits end without taking the time.
  std::chrono::milliseconds clock{0};

  void SetUp() override {
    client::SetLog(dir.path());
    AppLink::Options o;
    o.dial = svc.dial();
    link = std::make_unique<AppLink>(std::move(o));
    check.link = link.get();
    check.args = {"C:\\dl\\k.exe", "--sha256", "ab12"};
    check.selfPath = [] { return base::Result<std::string>(std::string("C:\\dl\\k.exe")); };
    check.runElevated = [this](const std::string& file, const std::string& params, std::chrono::milliseconds limit) {
      runs.push_back({file, params, limit});
      if (!installs) return false;
      svc.build = answersAfter.count() == 0 ? buildAfter : 0;
      slept = {};
      return true;
    };
    check.sleep = [this](std::chrono::milliseconds d) {
      slept += d;
      clock += d;
      if (!runs.empty() && installs && slept >= answersAfter) svc.build = buildAfter;
    };
    check.now = [this] { return std::chrono::steady_clock::time_point{} + clock; };
  }
  std::string log() { return os::readFile(dir.file("vpn.log")).value; }
};

TEST_F(ServiceCheckTest, ACurrentOrNewerServiceIsKeptAndAnOlderOrMissingOneIsInstalled) {
  struct Case {
    const char* what;
    int before;  // 0: no service answers
    bool install;
    const char* logged;
  } cases[] = {
      {"the same build", buildNumber, false, ""},
      {"a newer build", buildNumber + 1, false, ""},
      {"an older build", buildNumber - 1, true, " svc.old build=85\n"},
      {"no service", 0, true, " svc.hello err=no service\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    runs.clear();
    svc.ops.clear();
    svc.build = c.before;
    EXPECT_TRUE(ensureService(check)) << log();
    if (!c.install) {
      EXPECT_TRUE(runs.empty());
      EXPECT_EQ(svc.ops, std::vector<std::string>{"hello"});
      continue;
    }
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].file, "C:\\dl\\k.exe");
    EXPECT_EQ(runs[0].params, "--install --sha256 ab12");
    // The installer may wait out the old service's stop before it copies and starts.
    EXPECT_GT(runs[0].limit, kStopLimit);
    EXPECT_EQ(svc.ops.back(), "hello");
    if (c.before != 0) {
      EXPECT_EQ(svc.ops[1], "leave") << "the old service is told the app leaves";
    }
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    link->dropLinkNow();
  }
}

TEST_F(ServiceCheckTest, TheInstallationCountsOnlyOnceTheCurrentBuildAnswers) {
  struct Case {
    const char* what;
    bool installs;
    int buildAfter;
    std::chrono::milliseconds answersAfter;
    bool ok;
  } cases[] = {
      {"answers at once", true, buildNumber, 0ms, true},
      {"answers a little later", true, buildNumber, 1500ms, true},
      {"the run fails", false, buildNumber, 0ms, false},
      {"the old build still answers", true, buildNumber - 1, 0ms, false},
      {"no service comes up", true, 0, 0ms, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    runs.clear();
    link->dropLinkNow();
    svc.build = 0;
    installs = c.installs;
    buildAfter = c.buildAfter;
    answersAfter = c.answersAfter;
    EXPECT_EQ(elevatedInstall(check, "--close-old"), c.ok) << log();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].params, "--install --sha256 ab12 --close-old");
    if (!c.installs) {
      EXPECT_NE(log().find(" svc.install failed\n"), std::string::npos) << log();
    }
  }
  // Without its own path nothing is run.
  runs.clear();
  check.selfPath = [] { return base::Result<std::string>(base::fail("self")); };
  EXPECT_FALSE(elevatedInstall(check, ""));
  EXPECT_TRUE(runs.empty());
}

TEST_F(Install, TheInstallationRegistersTheProgramAndAnUpdateRewritesIt) {
  ASSERT_EQ(installService(""), kInstalled) << log();
  ASSERT_EQ(entries.size(), 1u);
  const os::UninstallEntry& e = entries[0];
  EXPECT_EQ(e.displayName, "Кварнел");
  EXPECT_EQ(e.displayVersion, "1.0.0.86");
  EXPECT_EQ(e.displayIcon, exe() + ",0");
  EXPECT_EQ(e.installLocation, programDir());
  EXPECT_EQ(e.uninstallString, "\"" + exe() + "\" --uninstall");
  EXPECT_EQ(e.quietUninstallString, "\"" + exe() + "\" --uninstall --quiet");
  EXPECT_EQ(e.estimatedSizeKiB, 1u) << "9 bytes round up to a KiB";
  // Over the installed service (an update): written again, whatever was there.
  rec.running = true;
  ASSERT_EQ(installService(""), kInstalled) << log();
  EXPECT_EQ(entries.size(), 2u);
}

// The removal over recording stand-ins of the system and real files in temporary folders laid
// out as an installed machine: the program directory, the per-user and service directories, the
// shortcuts.
struct Uninstall : Install {
  // What the stand-ins hold; each removal empties it.
  int apps = 1, appsLeft = 0, filters = 3, rules = 2;
  bool subLayer = true, fwRule = true, runValue = true, entry = true;
  base::Error filtersErr, policyErr, runValueErr, driverErr;
  os::CommandOutput routesOut, fwDeleteOut;
  bool helperFails = false;
  std::string script;

  std::string top;  // the machine's root; a fresh one per case
  std::string at(const std::string& p) { return os::joinPath(top, p); }
  std::string local() { return at("local"); }
  std::string svc() { return at("svc"); }
  std::string programs() { return at("roaming/Microsoft/Windows/Start Menu/Programs"); }
  std::string desktop() { return at("home/Desktop"); }
  void put(const std::string& path, const std::string& text) {
    ASSERT_FALSE(os::makeDirs(os::dirName(path)));
    ASSERT_FALSE(os::writeFileWhole(path, text));
  }
  std::string svcLog() { return os::readFile(os::joinPath(svc(), "vpn.log")).value; }

  void SetUp() override {
    Install::SetUp();
    top = root.path();
    installEnv().env = [this](const std::string& n) {
      if (n == "ProgramFiles") return top;
      if (n == "LOCALAPPDATA") return at("local");
      if (n == "APPDATA") return at("roaming");
      if (n == "USERPROFILE") return at("home");
      return std::string();
    };
    installEnv().serviceDir = [this] { return svc(); };
    UninstallEnv& u = uninstallEnv();
    auto& calls = rec.calls;
    u.closeApps = [this, &calls] {
      calls.push_back("apps");
      AppsClosed c{apps, appsLeft};
      if (!appsLeft) apps = 0;
      return c;
    };
    u.removeFilters = [this, &calls]() -> base::Result<os::FilterRemoval> {
      calls.push_back("filters");
      if (filtersErr) return filtersErr;
      os::FilterRemoval r;
      r.filters = filters;
      r.subLayer = subLayer;
      filters = 0;
      subLayer = false;
      return r;
    };
    u.removePolicy = [this, &calls] {
      calls.push_back("policy");
      os::PolicyRemoval r{rules, policyErr};
      if (!policyErr) rules = 0;
      return r;
    };
    u.flushCache = [&calls] {
      calls.push_back("flush");
      return true;
    };
    u.run = [this, &calls](std::chrono::milliseconds, const os::Command& c) {
      std::string line = c.program;
      for (auto& a : c.args) line += " " + a;
      if (c.args.size() == 2 && c.args[0] == "-f") {
        calls.push_back("netsh -f");
        script = os::readFile(c.args[1]).value;
        return routesOut;
      }
      calls.push_back(line);
      if (line == "netsh advfirewall firewall show rule name=Кварнел")
        return fwRule ? os::CommandOutput{} : os::CommandOutput{"No rules match.", base::fail("exit status 1")};
      if (line == "netsh advfirewall firewall delete rule name=Кварнел" && !fwDeleteOut.err) fwRule = false;
      return fwDeleteOut;
    };
    u.deleteDriver = [this, &calls](const std::string& dll) -> base::Result<bool> {
      calls.push_back("driver");
      EXPECT_EQ(dll, os::joinPath(programDir(), "wintun.dll"));
      if (!os::fileExists(dll)) return false;
      if (driverErr) return driverErr;
      return true;
    };
    u.removeRunValue = [this, &calls]() -> base::Result<bool> {
      calls.push_back("runvalue");
      if (runValueErr) return runValueErr;
      bool was = runValue;
      runValue = false;
      return was;
    };
    u.removeAfterExit = [this, &calls](const std::string& dir) {
      calls.push_back("after-exit");
      if (helperFails) return base::fail("start: error 2");
      EXPECT_EQ(dir, programDir());
      return os::removeTree(dir);  // here the "running" executable is a file like any other
    };
    u.removeAtRestart = [&calls](const std::string& path) {
      calls.push_back("restart " + os::baseName(path));
      return base::Error();
    };
    u.deleteEntry = [this, &calls]() -> base::Result<bool> {
      calls.push_back("entry");
      bool was = entry;
      entry = false;
      return was;
    };
  }

  // An installed machine; the removal runs from the installed executable.
  void installed() {
    rec.exists = rec.running = true;
    put(exe(), "installed build");
    put(os::joinPath(programDir(), "wintun.dll"), "dll");
    put(os::joinPath(programDir(), "Кварнел.exe.old-1"), "older");
    self = exe();
    put(os::joinPath(programs(), "Кварнел.lnk"), "link");
    put(os::joinPath(programs(), "Ormesk.lnk"), "old link");
    put(os::joinPath(desktop(), "Кварнел.lnk"), "link");
    put(os::joinPath(local(), "Ormesk/update/Кварнел.exe"), "update");
    for (const char* f : {"session.json", "install.id", "reports.json", "reports-closed.json", "overrides.json"})
      put(os::joinPath(local(), std::string("Ormesk/") + f), f);
    put(os::joinPath(local(), "Ormesk/vpn.log"), "2026-01-01T00:00:00Z report.send text=private words\n");
    put(os::joinPath(local(), "Ormesk/autostart"), "1");
    client::Profile p;
    p.Ranges = {"203.0.113.77/24", "2001:db8::/32"};
    ASSERT_FALSE(os::makeDirs(svc()));
    ASSERT_FALSE(client::saveProfile(svc(), p));
    put(os::joinPath(svc(), "addresses.txt"), "198.51.100.7\n10.0.0.1\n2001:db8::1\n");
    put(os::joinPath(svc(), "last-endpoint"), "192.0.2.1:51820");
    put(os::joinPath(svc(), "device.key"), "sealed secret");
    put(os::joinPath(svc(), "vpn.log"), "2026-01-01T00:00:00Z dns.ask name=private.example\n");
  }

  static const StepResult* find(const UninstallReport& r, UninstallStep s) {
    for (auto& x : r.steps)
      if (x.step == s) return &x;
    return nullptr;
  }
};

TEST_F(Uninstall, AnInstalledMachineGoesInOrderAndKeepsOnlyWhatStays) {
  installed();
  UninstallReport r = removeProgram();
  // The apps and the service first, so that nothing puts the block back; the block's parts
  // before anything else; the Uninstall key last.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"apps", "stop", "delete", "filters", "policy", "flush", "netsh -f", "driver",
                                                  "netsh advfirewall firewall show rule name=Кварнел",
                                                  "netsh advfirewall firewall delete rule name=Кварнел", "runvalue",
                                                  "after-exit", "entry"}));
  ASSERT_EQ(r.steps.size(), size_t(kUninstallStepCount));
  for (int i = 0; i < kUninstallStepCount; ++i) {
    EXPECT_EQ(static_cast<int>(r.steps[i].step), i);
    EXPECT_EQ(r.steps[i].outcome, Outcome::Removed) << stepName(r.steps[i].step) << "\n" << svcLog();
  }
  EXPECT_EQ(uninstallCode(r), kRemoved);
  EXPECT_FALSE(rec.exists);
  // Every route the service may have put on its adapter, each once; the IPv6 and private ones
  // never were.
  EXPECT_EQ(script,
            "interface ipv4 delete route prefix=172.28.0.0/15 interface=\"Ormesk\" store=active\r\n"
            "interface ipv4 delete route prefix=10.97.0.53/32 interface=\"Ormesk\" store=active\r\n"
            "interface ipv4 delete route prefix=203.0.113.0/24 interface=\"Ormesk\" store=active\r\n"
            "interface ipv4 delete route prefix=198.51.100.7/32 interface=\"Ormesk\" store=active\r\n");
  EXPECT_FALSE(os::fileExists(os::joinPath(svc(), "routes.netsh")));
  EXPECT_FALSE(os::fileExists(programDir()));
  for (auto& link : {os::joinPath(programs(), "Кварнел.lnk"), os::joinPath(programs(), "Ormesk.lnk"),
                     os::joinPath(desktop(), "Кварнел.lnk")})
    EXPECT_FALSE(os::fileExists(link)) << link;
  EXPECT_FALSE(os::fileExists(updateDir()));
  auto mine = os::listDir(installDir()).value;
  std::sort(mine.begin(), mine.end());
  EXPECT_EQ(mine, (std::vector<std::string>{"install.id", "overrides.json", "reports-closed.json", "reports.json",
                                            "session.json"}));
  auto kept = os::listDir(svc()).value;
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"device.key", "vpn.log"}));
  EXPECT_EQ(os::readFile(os::joinPath(svc(), "device.key")).value, "sealed secret");
  // The service's log goes; the removal's own record stays, whole.
  std::string l = svcLog();
  EXPECT_EQ(l.find("dns.ask"), std::string::npos) << l;
  EXPECT_EQ(l.find(" uninstall.start build=86\n"), 20u) << l;
  for (const char* line : {" uninstall.apps found=1 left=0\n", " uninstall.service found=true stopped=true err=<nil>\n",
                           " uninstall.filters removed=3 sublayer=true err=<nil>\n",
                           " uninstall.policy removed=2 flushed=true err=<nil>\n",
                           " uninstall.routes lines=4 err=<nil> status=<nil>\n", " uninstall.driver found=true err=<nil>\n",
                           " uninstall.firewall found=true err=<nil>\n",
                           " uninstall.shortcuts removed=3 err=<nil>\n", " uninstall.autostart found=true err=<nil>\n",
                           " uninstall.update found=true err=<nil>\n", " uninstall.data removed=5 err=<nil>\n",
                           " uninstall.program found=true removed=2 self=after-exit err=<nil>\n",
                           " uninstall.registration found=true err=<nil>\n", " uninstall.done left=none\n"})
    EXPECT_NE(l.find(line), std::string::npos) << line << l;
}

TEST_F(Uninstall, AFailingStepDoesNotStopTheRestAndKeepsTheWayBack) {
  struct Case {
    UninstallStep step;
    std::function<void(Uninstall&)> arrange;
    const char* word;
  } cases[] = {
      {UninstallStep::Apps, [](Uninstall& t) { t.appsLeft = 1; }, "окно Кварнела"},
      {UninstallStep::Service, [](Uninstall& t) { t.rec.stops = false; }, "службу Кварнела"},
      {UninstallStep::Service, [](Uninstall& t) { t.rec.removeFails = true; }, "службу Кварнела"},
      {UninstallStep::Filters, [](Uninstall& t) { t.filtersErr = base::fail("engine open: 5"); }, "фильтры трафика"},
      {UninstallStep::Policy, [](Uninstall& t) { t.policyErr = base::fail("delete Kvarnel-0: error 5"); }, "правила DNS"},
      {UninstallStep::Routes, [](Uninstall& t) { t.routesOut.err = base::fail("timeout"); }, "маршруты туннеля"},
      {UninstallStep::Firewall, [](Uninstall& t) { t.fwDeleteOut.err = base::fail("exit status 1"); },
       "правило брандмауэра"},
      {UninstallStep::Autostart, [](Uninstall& t) { t.runValueErr = base::fail("open: error 5"); }, "автозапуск"},
      {UninstallStep::Driver, [](Uninstall& t) { t.driverErr = base::fail("delete driver: error 32"); }, "драйвер Wintun"},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(stepName(c.step));
    top = root.file("case" + std::to_string(n++));
    rec = Record{};
    apps = 1, appsLeft = 0, filters = 3, rules = 2;
    subLayer = fwRule = runValue = entry = true;
    filtersErr = policyErr = runValueErr = driverErr = base::Error();
    routesOut = fwDeleteOut = os::CommandOutput{};
    installed();
    c.arrange(*this);
    UninstallReport r = removeProgram();
    ASSERT_EQ(r.steps.size(), size_t(kUninstallStepCount));
    EXPECT_EQ(r.failed(), std::vector<UninstallStep>{c.step});
    for (const char* later : {"filters", "policy", "flush", "runvalue"})
      EXPECT_NE(std::find(rec.calls.begin(), rec.calls.end(), later), rec.calls.end()) << later;
    EXPECT_FALSE(os::fileExists(os::joinPath(desktop(), "Кварнел.lnk")));
    EXPECT_FALSE(os::fileExists(updateDir()));
    // The executable and the entry stay, so that the list of programs can run the removal again.
    EXPECT_EQ(find(r, UninstallStep::Program)->outcome, Outcome::Kept);
    EXPECT_EQ(find(r, UninstallStep::Registration)->outcome, Outcome::Kept);
    EXPECT_TRUE(os::fileExists(exe()));
    EXPECT_TRUE(os::fileExists(os::joinPath(programDir(), "wintun.dll")));
    EXPECT_FALSE(os::fileExists(os::joinPath(programDir(), "Кварнел.exe.old-1")));
    EXPECT_TRUE(entry);
    int code = uninstallCode(r);
    EXPECT_EQ(code, kLeft | (1 << (kLeftShift + static_cast<int>(c.step))));
    std::string m = uninstallMessage(code);
    EXPECT_NE(m.find(std::string("Не удалось убрать: ") + c.word + "."), std::string::npos) << m;
    EXPECT_NE(svcLog().find(std::string(" uninstall.done left=") + stepName(c.step) + "\n"), std::string::npos) << svcLog();
  }
}

TEST_F(Uninstall, ASecondRunFinishesTheJobAndAThirdFindsNothing) {
  installed();
  rec.stops = false;
  UninstallReport first = removeProgram();
  EXPECT_EQ(first.failed(), std::vector<UninstallStep>{UninstallStep::Service});
  EXPECT_TRUE(rec.exists) << "marked for deletion, still running";

  rec.stops = true;
  rec.calls.clear();
  UninstallReport second = removeProgram();
  EXPECT_EQ(uninstallCode(second), kRemoved) << svcLog();
  EXPECT_EQ(find(second, UninstallStep::Service)->outcome, Outcome::Removed);
  EXPECT_EQ(find(second, UninstallStep::Shortcuts)->outcome, Outcome::Nothing);
  EXPECT_EQ(find(second, UninstallStep::Program)->outcome, Outcome::Removed);
  EXPECT_EQ(find(second, UninstallStep::Registration)->outcome, Outcome::Removed);
  EXPECT_FALSE(os::fileExists(programDir()));
  EXPECT_FALSE(entry);

  rec.calls.clear();
  UninstallReport third = removeProgram();
  EXPECT_TRUE(third.nothing());
  EXPECT_EQ(uninstallCode(third), kNothingToRemove);
  EXPECT_EQ(uninstallMessage(kNothingToRemove), kNothingToUninstall);
  // Nothing is issued that undoes what is not there.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"apps", "filters", "policy", "flush", "driver",
                                                  "netsh advfirewall firewall show rule name=Кварнел", "runvalue",
                                                  "entry"}));
  EXPECT_NE(svcLog().find(" uninstall.nothing\n"), std::string::npos) << svcLog();
  EXPECT_EQ(svcLog().find(" uninstall.apps found=1"), std::string::npos) << "the earlier runs' record went";
}

TEST_F(Uninstall, AMachineWithoutKvarnelGetsNoServiceDirectory) {
  apps = filters = rules = 0;
  subLayer = fwRule = runValue = entry = false;
  UninstallReport r = removeProgram();
  EXPECT_EQ(uninstallCode(r), kNothingToRemove);
  EXPECT_FALSE(os::fileExists(svc()));
  EXPECT_FALSE(os::fileExists(installDir()));
}

TEST_F(Uninstall, NoFilteringEngineMeansNoFiltersOfOurs) {
  installed();
  uninstallEnv().removeFilters = [] {
    os::FilterRemoval r;
    r.engineDown = true;
    r.engineErr = "1753";
    return base::Result<os::FilterRemoval>(r);
  };
  UninstallReport r = removeProgram();
  EXPECT_EQ(find(r, UninstallStep::Filters)->outcome, Outcome::Nothing);
  EXPECT_EQ(uninstallCode(r), kRemoved);
  EXPECT_NE(svcLog().find(" uninstall.filters removed=0 sublayer=false engine=down code=1753\n"), std::string::npos)
      << svcLog();
}

TEST_F(Uninstall, WithoutTheHelperTheFolderGoesAtTheNextRestart) {
  installed();
  helperFails = true;
  UninstallReport r = removeProgram();
  EXPECT_TRUE(r.atRestart);
  EXPECT_EQ(uninstallCode(r), kRemovedAtRestart);
  auto at = std::find(rec.calls.begin(), rec.calls.end(), "after-exit");
  ASSERT_NE(at, rec.calls.end());
  EXPECT_EQ(std::vector<std::string>(at, at + 4),
            (std::vector<std::string>{"after-exit", "restart Кварнел.exe", "restart " + os::baseName(programDir()), "entry"}));
  EXPECT_NE(svcLog().find(" uninstall.program found=true removed=2 self=restart err=<nil>\n"), std::string::npos)
      << svcLog();
}

TEST_F(Uninstall, TheQuestionTheElevationAndTheLastMessage) {
  struct Case {
    const char* what;
    bool quiet, yes, elevated;
    base::Result<uint32_t> child;  // the elevated copy's exit code
    int code;
    bool removes;  // this process removes
    const char* told;  // "" when nothing is shown
    bool warning;
  } cases[] = {
      {"declined", false, false, false, 0u, kDeclined, false, "", false},
      {"elevated already", false, true, true, 0u, kRemoved, true, kUninstalled, false},
      {"quiet and elevated", true, false, true, 0u, kRemoved, true, "", false},
      {"the elevated copy left the service", false, true, false, uint32_t(kLeft | 1 << 9), kLeft | 1 << 9, false,
       "Не удалось убрать: службу Кварнела.", true},
      {"the elevated copy found nothing", false, true, false, uint32_t(kNothingToRemove), kNothingToRemove, false,
       kNothingToUninstall, false},
      {"elevation refused", false, true, false, base::Result<uint32_t>(base::fail("runas: error 1223")), kNotElevated,
       false, kUninstallNotElevated, true},
      {"quiet, elevation refused", true, true, false, base::Result<uint32_t>(base::fail("runas: error 1223")),
       kNotElevated, false, "", false},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    top = root.file("case" + std::to_string(n++));
    rec = Record{};
    installed();
    UninstallEnv& u = uninstallEnv();
    int asked = 0;
    std::string params, told;
    bool warned = false;
    u.ask = [&](const std::string& q) {
      ++asked;
      EXPECT_EQ(q, kUninstallQuestion);
      return c.yes;
    };
    u.elevated = [&] { return c.elevated; };
    u.runElevated = [&](const std::string& file, const std::string& p) {
      EXPECT_EQ(file, exe());
      params = p;
      return c.child;
    };
    u.tell = [&](const std::string& text, bool warning) {
      told = text;
      warned = warning;
    };
    EXPECT_EQ(uninstallProgram(c.quiet), c.code);
    EXPECT_EQ(asked, c.quiet ? 0 : 1);
    EXPECT_EQ(!rec.calls.empty(), c.removes);
    EXPECT_EQ(params, !c.elevated && (c.quiet || c.yes) ? "--uninstall --quiet" : "");
    if (std::string(c.told).empty()) {
      EXPECT_EQ(told, "");
    } else {
      EXPECT_NE(told.find(c.told), std::string::npos) << told;
      EXPECT_EQ(warned, c.warning);
    }
  }
}

}  // namespace
}  // namespace program
