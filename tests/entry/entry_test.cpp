#include <gtest/gtest.h>

#include "client/hooks.h"
#include "os/file.h"
#include "program/entry.h"
#include "tests/support/temp_dir.h"

using program::Role;
using Args = std::vector<std::string>;

TEST(Entry, CommandLines) {
  struct Case {
    Args args;
    Role role;
    std::string sha;
    bool closeOld, resume, login;
  } cases[] = {
      {{"k.exe"}, Role::App, "", false, false, false},
      {{"k.exe", "--install"}, Role::Install, "", false, false, false},
      {{"k.exe", "--service"}, Role::Service, "", false, false, false},
      // Only the first argument picks the installer or the service.
      {{"k.exe", "--resume", "--install"}, Role::App, "", false, true, false},
      {{"k.exe", "--login", "--service"}, Role::App, "", false, false, true},
      {{"k.exe", "--install", "--sha256"}, Role::Install, "", false, false, false},
      {{"k.exe", "--install", "--close-old", "--sha256", "ab12"}, Role::Install, "ab12", true, false, false},
      {{"k.exe", "--sha256", "first", "--sha256", "second"}, Role::App, "first", false, false, false},
      {{"k.exe", "--sha256", "--resume"}, Role::App, "--resume", false, true, false},
      // Compared exactly, and never the program name itself.
      {{"--install", "--INSTALL", "--resume=1", "--login "}, Role::App, "", false, false, false},
      {{"--resume"}, Role::App, "", false, false, false},
      {{}, Role::App, "", false, false, false},
  };
  for (auto& c : cases) {
    auto cl = program::parseCommandLine(c.args);
    std::string what = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(cl.role, c.role) << what;
    EXPECT_EQ(cl.sha256, c.sha) << what;
    EXPECT_EQ(cl.closeOld, c.closeOld) << what;
    EXPECT_EQ(cl.resume, c.resume) << what;
    EXPECT_EQ(cl.login, c.login) << what;
  }
}

TEST(Entry, UninstallIsTheFirstArgumentAndQuietAnyAfterIt) {
  struct Case {
    Args args;
    Role role;
    bool quiet;
  } cases[] = {
      {{"k.exe", "--uninstall"}, Role::Uninstall, false},
      {{"k.exe", "--uninstall", "--quiet"}, Role::Uninstall, true},
      {{"k.exe", "--uninstall", "--login", "--quiet"}, Role::Uninstall, true},
      {{"k.exe", "--quiet", "--uninstall"}, Role::App, true},
      {{"k.exe", "--uninstall", "--QUIET"}, Role::Uninstall, false},
      {{"--uninstall", "--quiet"}, Role::App, true},
  };
  for (auto& c : cases) {
    auto cl = program::parseCommandLine(c.args);
    EXPECT_EQ(cl.role, c.role) << c.args.back();
    EXPECT_EQ(cl.quiet, c.quiet) << c.args.back();
  }
  program::Roles& r = program::roles();
  bool quiet = false;
  r.uninstall = [&](bool q) {
    quiet = q;
    return 0x220;
  };
  EXPECT_EQ(program::runEntry({"k.exe", "--uninstall", "--quiet"}), 0x220) << "the exit code is the removal's";
  EXPECT_TRUE(quiet);
  r.uninstall = nullptr;
}

TEST(Entry, HandoverArguments) {
  struct Case {
    Args args;
    bool resume;
    Args want;
  } cases[] = {
      {{"d.exe", "--sha256", "ab12", "--login"}, false, {"--login"}},
      {{"d.exe", "--sha256", "ab12", "--login"}, true, {"--login", "--resume"}},
      {{"d.exe", "--resume"}, true, {"--resume"}},  // once, not twice
      {{"d.exe", "--login", "--sha256"}, false, {"--login"}},
      {{"d.exe", "x", "--sha256", "1", "y", "--sha256", "2"}, false, {"x", "y"}},
      {{"d.exe"}, false, {}},
  };
  for (auto& c : cases) EXPECT_EQ(program::handoverArgs(c.args, c.resume), c.want) << c.args.size();
}

TEST(Entry, InstallerExitCodeAndCloseOld) {
  struct Case {
    Args args;
    int code;
    bool closes;
  } cases[] = {
      {{"k.exe", "--install", "--close-old"}, 0, true},
      {{"k.exe", "--install", "--close-old"}, 5, false},
      {{"k.exe", "--install"}, 0, false},
  };
  for (auto& c : cases) {
    program::Roles& r = program::roles();
    std::string hash = "?";
    bool closed = false;
    r.installService = [&](const std::string& h) {
      hash = h;
      return c.code;
    };
    r.closeOldWindow = [&] { closed = true; };
    EXPECT_EQ(program::runEntry(c.args), c.code);
    EXPECT_EQ(closed, c.closes);
    EXPECT_EQ(hash, "");
  }
  bool ran = false;
  program::roles().runService = [&] { ran = true; };
  EXPECT_EQ(program::runEntry({"k.exe", "--service", "--install"}), 0);
  EXPECT_TRUE(ran);
}

namespace {

// The app role's start against recording stand-ins.
class AppStart : public ::testing::Test {
 protected:
  void SetUp() override {
    client::hooks().DeviceID = nullptr;
    client::hooks().LoadSecret = nullptr;
    client::hooks().SaveSecret = nullptr;
    program::resumeTunnel = false;
    program::notice = [this](const std::string& t) { notices.push_back(t); };
    program::AppHost& h = program::roles().app;
    h = {};
    h.installDir = [this] { return dir.file("Ormesk"); };
    h.firstInstance = [this] {
      steps.push_back("instance");
      return instance;
    };
    h.machineID = [] { return std::string("w-0"); };
    h.ensureService = [this] {
      steps.push_back(client::hooks().LoadSecret ? "ensure(hooks)" : "ensure");
      return serviceOk;
    };
    h.selfPath = [this] { return self; };
    h.programExe = [] { return std::string("C:\\Program Files\\Kvarnel\\k.exe"); };
    h.samePath = [](const std::string& a, const std::string& b) { return a == b; };
    h.userSetup = [this] { steps.push_back("setup"); };
    h.runWindow = [this](const std::function<void()>&) { steps.push_back("window"); };
    h.closeInstanceLock = [this] { steps.push_back("unlock"); };
    h.startProcess = [this](const std::string& exe, const Args& args) {
      std::string s = "start " + exe;
      for (auto& a : args) s += " " + a;
      steps.push_back(s);
      return base::fail("gone");  // a failure to start is ignored
    };
    h.dial = [this]() -> base::Result<std::unique_ptr<os::LinkConn>> {
      steps.push_back("dial");
      return base::fail("no service");
    };
  }
  void TearDown() override {
    program::roles().app = {};
    program::notice = [](const std::string&) {};
  }

  testing_support::TempDir dir;
  std::vector<std::string> steps, notices;
  std::pair<bool, std::string> instance{true, ""};
  bool serviceOk = true;
  base::Result<std::string> self{std::string("C:\\Program Files\\Kvarnel\\k.exe")};
};

TEST_F(AppStart, InstalledCopyRunsTheWindow) {
  EXPECT_EQ(program::runEntry({"k.exe", "--login"}), 0);
  EXPECT_EQ(steps, (Args{"instance", "ensure(hooks)", "setup", "window"}));
  EXPECT_TRUE(notices.empty());
  EXPECT_FALSE(program::resumeTunnel);
  EXPECT_EQ(program::dataDir, dir.file("Ormesk"));
  EXPECT_TRUE(os::fileExists(dir.file("Ormesk")));
  auto log = os::readFile(os::joinPath(dir.file("Ormesk"), "vpn.log"));
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find(" app.start build=86\n"), std::string::npos);
  EXPECT_EQ(client::hooks().DeviceID(), "w-0");
  EXPECT_FALSE(client::hooks().LoadSecret().ok());  // no service: no secret found
}

TEST_F(AppStart, UnknownOwnPathCountsAsInstalled) {
  self = base::Result<std::string>(base::fail("self"));
  program::runEntry({"k.exe"});
  EXPECT_EQ(steps, (Args{"instance", "ensure(hooks)", "setup", "window"}));
}

TEST_F(AppStart, SecondInstanceStopsBeforeTheHooks) {
  instance = {false, "Кварнел уже запущен"};
  EXPECT_EQ(program::runEntry({"k.exe"}), 0);
  instance = {false, ""};
  EXPECT_EQ(program::runEntry({"k.exe"}), 0);
  EXPECT_EQ(steps, (Args{"instance", "instance"}));
  EXPECT_EQ(notices, Args{"Кварнел уже запущен"});
  EXPECT_FALSE(client::hooks().LoadSecret);
  EXPECT_FALSE(client::hooks().DeviceID);
}

TEST_F(AppStart, NoServiceTellsTheUser) {
  serviceOk = false;
  EXPECT_EQ(program::runEntry({"k.exe", "--resume"}), 0);
  EXPECT_EQ(steps, (Args{"instance", "ensure(hooks)"}));
  EXPECT_EQ(notices, Args{program::noServiceNotice});
  EXPECT_TRUE(program::resumeTunnel);
}

TEST_F(AppStart, StartedElsewhereHandsOverToTheInstalledCopy) {
  self = std::string("C:\\Users\\u\\Downloads\\k.exe");
  program::resumeTunnel = true;  // as a takeover that found the tunnel up leaves it
  EXPECT_EQ(program::runEntry({"k.exe", "--sha256", "ab12", "--login"}), 0);
  // The service is told first (the leave needs a link), then the lock goes, then the start.
  EXPECT_EQ(steps, (Args{"instance", "ensure(hooks)", "dial", "unlock",
                         "start C:\\Program Files\\Kvarnel\\k.exe --login --resume"}));
}
}  // namespace
