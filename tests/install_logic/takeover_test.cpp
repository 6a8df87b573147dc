// The second start's decisions: raise, ask or take over, and what a takeover hands on. The
// running app's window and the instance lock are faked; the link to the service is real.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/log.h"
#include "os/file.h"
#include "os/link_transport.h"
#include "program/build.h"
#include "program/entry.h"
#include "program/install/takeover.h"
#include "program/link/app.h"
#include "program/link/service.h"
#include "tests/link/fakes.h"
#include "tests/support/temp_dir.h"

namespace program {
namespace {

using namespace std::chrono_literals;

// Drives firstInstance through a TakeoverHost whose callbacks read and write plain fixture fields,
// so a test sets the situation, makes the call and then reads back the counters. The service end
// is a real LinkService accepting on its own thread, and the AppLink dials it under the fixture's
// endpoint name. Fields and the program's resumeTunnel keep their values between the cases of one
// test, so the loops reset what they assert on. Work the service finishes after the call has
// returned is awaited by polling against a deadline.
template <class F>
bool waitFor(F cond, std::chrono::seconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so one that already holds returns true whatever the
  // limit.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Reports itself as running, yet grants every wait for its exit at once, so no test depends on
// process timing. Whether the instance becomes free is decided by oldGoes through waitInstance.
struct OldProcess : os::WatchedProcess {
  bool running() override { return true; }
  bool waitExit(std::chrono::milliseconds) override { return true; }
  base::Result<std::string> imagePath() override { return std::string("C:\\P\\Кварнел.exe"); }
};

class Takeover : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counts across all tests of the process, so each SetUp listens on a fresh name. Pipe names
    // are not kept apart by the temporary directory, hence the fixture's address in them.
    static std::atomic<int> seq{0};
#ifdef _WIN32
    name = "\\\\.\\pipe\\Kvarnel-takeover-test-" + std::to_string(seq++) + "-" +
           std::to_string(reinterpret_cast<uintptr_t>(this));
#else
    name = dir.file("link" + std::to_string(seq++) + ".sock");
#endif
    client::SetLog(dir.path());
    // The listener has to exist before the thread starts, as acceptLinks works on it by reference.
    // If listening fails, SetUp ends here with no service, thread or link made, which is why
    // stopService tests each step.
    auto l = os::listenLink(name);
    ASSERT_TRUE(l.ok()) << l.err.message();
    listener = std::move(l.value);
    service = std::make_unique<LinkService>(ops, tunnelMu);
    accepting = std::thread([this] { service->acceptLinks(*listener); });
    AppLink::Options o;
    o.dataDir = dir.path();
    o.dial = [this] { return os::dialLink(name); };
    link = std::make_unique<AppLink>(std::move(o));
    resumeTunnel = false;

    h.link = link.get();
    // Keeps the argument of each call, so the list shows both how often the installer was asked
    // for and with what.
    h.elevatedInstall = [this](const std::string& extra) {
      installs.push_back(extra);
      return installWorks;
    };
    h.confirm = [this] {
      ++questions;
      return answer;
    };
    h.sleep = [](std::chrono::milliseconds) {};
    h.takeInstance = [] { return false; };  // the old app holds it
    h.takeoverLock = [] { return std::make_unique<os::NamedMutex>(); };
    // The timeout is ignored, so the case of an app that never goes costs no waiting.
    h.waitInstance = [this](std::chrono::milliseconds) { return oldGoes; };
    // Builds a new window on each call because the process object is handed over with it, and
    // reads ours and build at that moment. Handle 7 is what the raise checks look for.
    h.findWindow = [this]() -> std::optional<RunningWindow> {
      RunningWindow w;
      w.window.hwnd = 7;
      w.pid = 70;
      w.process = std::make_unique<OldProcess>();
      w.ours = ours;
      w.build = build;
      return w;
    };
    h.canClose = [this](const RunningWindow&) { return terminable; };
    h.closeWindow = [this](RunningWindow&) { ++closes; };
    h.raise = [this](const os::AppWindow& w) { raised.push_back(w.hwnd); };
  }
  void TearDown() override {
    link.reset();
    stopService();
    resumeTunnel = false;
  }
  // The order matters: closing the listener ends the accept loop, the join makes sure nothing
  // still uses the service, and only then are both freed. A second call, as from TearDown after a
  // test has stopped the service, finds nothing left to do.
  void stopService() {
    if (listener) listener->close();
    if (accepting.joinable()) accepting.join();
    service.reset();
    listener.reset();
  }
  std::string logText() {
    auto t = os::readFile(dir.file("vpn.log"));
    return t.ok() ? *t : "";
  }

  // Members are destroyed in reverse, so ops and tunnelMu outlive the service built on them.
  testing_support::TempDir dir;
  std::string name;
  linktest::FakeOps ops;
  std::mutex tunnelMu;
  std::unique_ptr<os::LinkListener> listener;
  std::unique_ptr<LinkService> service;
  std::thread accepting;
  std::unique_ptr<AppLink> link;
  TakeoverHost h;

  // The defaults describe the smooth takeover: the user's own app, one build older, that can be
  // closed and then goes.
  bool ours = true, terminable = true, installWorks = true, oldGoes = true, answer = false;
  int build = buildNumber - 1;
  int questions = 0, closes = 0;
  std::vector<std::string> installs;
  std::vector<uint64_t> raised;
};

// A tunnel that was up is handed on: the new app is told to bring it back, and the takeover
// itself leaves it running (no "leave" reaches the service).
TEST_F(Takeover, ATunnelThatWasUpIsHandedOnAndKeptRunning) {
  for (bool up : {true, false}) {
    ops.up = up;
    resumeTunnel = false;
    auto [go, message] = firstInstance(h);
    EXPECT_TRUE(go) << up;
    EXPECT_EQ(message, "") << up;
    EXPECT_EQ(resumeTunnel.load(), up);
    EXPECT_TRUE(installs.empty()) << "the service is current and the old app can be closed";
    EXPECT_TRUE(ops.up == up) << "the takeover changed the tunnel";
    EXPECT_TRUE(waitFor([&] { return service->linkCount() == 0; })) << "waited for the takeover's link to close";
    EXPECT_TRUE(ops.callsOf("leave").empty());
    EXPECT_TRUE(ops.callsOf("stop").empty());
    EXPECT_NE(logText().find(" takeover.start build=" + std::to_string(buildNumber) + " service=" +
                             std::to_string(buildNumber) + " up=" + (up ? "true" : "false") + " own=true\n"),
              std::string::npos)
        << logText();
  }
  // Not reset in the loop: two passes, one close each.
  EXPECT_EQ(closes, 2);
}

// An old app this user may not terminate is closed by the elevated installer ("--close-old");
// each way that can fail ends with its own message.
TEST_F(Takeover, AnAppThatCannotBeClosedHereIsClosedByTheInstaller) {
  // A null extra means the installer must not be called at all. In the last row the app may be
  // closed here, so closes is 1, but it stays and the result is kNotClosed.
  struct {
    bool terminable, installWorks, oldGoes;
    const char* extra;
    int closes;
    bool go;
    const char* message;
  } cases[] = {
      {false, true, true, "--close-old", 0, true, ""},
      {false, false, true, "--close-old", 0, false, kNotInstalledTakeover},
      {false, true, false, "--close-old", 0, false, kNotClosed},
      {true, true, false, nullptr, 1, false, kNotClosed},
  };
  for (auto& c : cases) {
    terminable = c.terminable;
    installWorks = c.installWorks;
    oldGoes = c.oldGoes;
    installs.clear();
    closes = 0;
    auto [go, message] = firstInstance(h);
    EXPECT_EQ(go, c.go) << c.terminable << c.installWorks << c.oldGoes;
    EXPECT_EQ(message, c.message) << c.terminable << c.installWorks << c.oldGoes;
    EXPECT_EQ(installs, c.extra ? std::vector<std::string>{c.extra} : std::vector<std::string>{});
    EXPECT_EQ(closes, c.closes) << "only an app this user may end is closed by the new start itself";
  }
  // With no reply from the service, it is installed whatever the old app is.
  stopService();
  terminable = true;
  oldGoes = true;
  installs.clear();
  EXPECT_TRUE(firstInstance(h).first);
  // One plain install is asked for, without "--close-old", since this user can close the old app.
  EXPECT_EQ(installs, std::vector<std::string>{""});
}

// What the running app is decides between raising it, asking the user and taking over.
TEST_F(Takeover, AnAppOfUnknownVersionIsOnlyTakenOverWhenTheUserSaysYes) {
  // Build 0 is the unknown version and leads to the question, as does an app that is not ours even
  // when its build is older. For ours at buildNumber + 1 nothing is asked: window 7 is raised and
  // closes stays 0.
  struct {
    bool ours;
    int build;
    bool answer;
    int questions;
    bool tookOver;
  } cases[] = {
      {true, buildNumber - 1, false, 0, true},  {true, buildNumber, false, 0, false},
      {true, buildNumber + 1, false, 0, false}, {true, 0, false, 1, false},
      {true, 0, true, 1, true},                 {false, buildNumber - 1, false, 1, false},
      {false, buildNumber - 1, true, 1, true},
  };
  for (auto& c : cases) {
    ours = c.ours;
    build = c.build;
    answer = c.answer;
    questions = 0;
    raised.clear();
    closes = 0;
    auto [go, message] = firstInstance(h);
    std::string what = std::to_string(c.ours) + " build " + std::to_string(c.build) + " yes " + std::to_string(c.answer);
    EXPECT_EQ(questions, c.questions) << what;
    EXPECT_EQ(go, c.tookOver) << what;
    EXPECT_EQ(message, "") << what;
    EXPECT_EQ(closes, c.tookOver ? 1 : 0) << what;
    EXPECT_EQ(raised, c.tookOver ? std::vector<uint64_t>{} : std::vector<uint64_t>{7}) << what;
  }
}

}  // namespace
}  // namespace program
