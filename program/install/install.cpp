#include "program/install/install.h"

#include <ctime>
#include <mutex>
#include <span>
#include <thread>

#include "base/encoding.h"
#include "base/text.h"
#include "client/log.h"
#include "client/update/update.h"
#include "crypto/crypto.h"
#include "os/file.h"
#include "os/file_stream.h"
#include "os/store.h"
#include "os/instance.h"
#include "os/runner.h"
#include "os/service_dir.h"
#include "os/user_setup.h"
#include "program/build.h"
#include "program/install/uninstall.h"
#include "program/link/app.h"
#include "program/service/secret.h"

namespace program {
namespace {

using namespace std::chrono_literals;

std::string envOr(const std::string& name) {
  auto& e = installEnv();
  return e.env ? e.env(name) : os::envVar(name);
}

std::string serviceCommandLine() {
  std::string c = "\"";
  c += programExe();
  c += "\" --service";
  return c;
}

os::ServiceConfig serviceConfig() {
  os::ServiceConfig c;
  c.name = kServiceName;
  c.displayName = kServiceDisplay;
  c.description = kServiceDescription;
  c.commandLine = serviceCommandLine();
  return c;
}

// Puts the set-aside executable back: the new one goes aside in its turn (it may be running).
// Returns the name it went to ("" when there was nothing to put back).
std::string restoreOld(const std::string& old) {
  if (old.empty()) return "";
  std::string exe = programExe();
  std::string aside = exe + ".old-" + std::to_string(installEnv().nowNanos()) + "u";
  base::ignore(os::renameFile(exe, aside), "rollback");
  base::ignore(os::renameFile(old, exe), "rollback");
  return aside;
}

// A freshly written executable is often held (a virus scan) past the manager's own wait, and the
// service comes up late: its state is watched for kLateStartWait, a stopped one is started again,
// and only a service that never runs in that time counts as not started.
base::Error startWaitingOutLateStart(os::ManagedService& svc) {
  InstallEnv& env = installEnv();
  base::Error e = svc.start();
  if (!e) return {};
  client::logf("install.start err=%v", e);
  int64_t begun = env.nowNanos();
  int64_t limit = std::chrono::duration_cast<std::chrono::nanoseconds>(kLateStartWait).count();
  int starts = 1;
  while (env.nowNanos() - begun < limit) {
    auto st = svc.state();
    if (st && *st == os::ServiceRunState::Running) {
      client::logf("install.late running after=%ds starts=%d", (env.nowNanos() - begun) / 1000000000, starts);
      return {};
    }
    if (st && *st == os::ServiceRunState::Stopped && starts < kLateStarts) {
      ++starts;
      e = svc.start();
      if (!e) {
        client::logf("install.late started after=%ds starts=%d", (env.nowNanos() - begun) / 1000000000, starts);
        return {};
      }
      client::logf("install.start err=%v", e);
      continue;
    }
    env.sleep(1s);
  }
  client::logf("install.late gave up after=%ds starts=%d", (env.nowNanos() - begun) / 1000000000, starts);
  return e;
}

std::mutex setupMu;
std::jthread setupTask;

base::Result<std::string> readAll(os::InFile& f) {
  std::string out;
  char buf[1 << 16];
  for (;;) {
    auto n = f.read(buf, sizeof buf);
    if (!n) return n.err;
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace

InstallEnv& installEnv() {
  static InstallEnv e = [] {
    InstallEnv x;
    x.env = os::envVar;
    x.selfPath = os::selfPath;
    x.samePath = os::samePath;
    x.connect = os::connectServiceManager;
    x.serviceDir = os::serviceDir;
    x.run = [](std::chrono::milliseconds limit, const std::vector<std::string>& cmd) {
      base::ignore(os::runHidden(limit, cmd), "best-effort");
    };
    x.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    x.nowNanos = [] {
      return static_cast<int64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    };
    return x;
  }();
  return e;
}

std::string programDir() {
  std::string base = envOr("ProgramFiles");
  if (base.empty()) base = "C:\\Program Files";
  return os::joinPath(base, "Кварнел");
}

std::string programExe() { return os::joinPath(programDir(), kExeName); }

std::string installDir() {
  std::string base = envOr("LOCALAPPDATA");
  if (base.empty()) base = os::joinPath(os::joinPath(envOr("USERPROFILE"), "AppData"), "Local");
  return os::joinPath(base, "Ormesk");
}

base::Result<std::string> placeFile(const std::string& target, std::string_view content) {
  std::string fresh = target + ".new";
  {
    auto out = os::createFile(fresh);
    if (!out) {
      base::ignore(os::removeFile(fresh), "rollback");
      return out.err;
    }
    base::Error e = (*out)->write(content);
    base::Error c = (*out)->close();
    if (e || c) {
      base::ignore(os::removeFile(fresh), "rollback");
      return e ? e : c;
    }
  }
  std::string old = base::format("%s.old-%d", target, installEnv().nowNanos());
  if (auto e = os::renameFile(target, old)) {
    if (!e.is("missing")) {
      base::ignore(os::removeFile(fresh), "rollback");
      return e;
    }
    old.clear();
  }
  if (auto e = os::renameFile(fresh, target)) {
    if (!old.empty()) base::ignore(os::renameFile(old, target), "rollback");
    base::ignore(os::removeFile(fresh), "rollback");
    return e;
  }
  return old;
}

bool stopService(os::ManagedService& svc) {
  auto st = svc.state();
  if (!st || *st == os::ServiceRunState::Stopped) return true;
  base::ignore(svc.sendStop(), "best-effort");
  // Counted in the time slept, so that a slow poll only makes the wait longer.
  for (std::chrono::milliseconds waited{0}; waited < kStopLimit; waited += kStopPoll) {
    installEnv().sleep(kStopPoll);
    st = svc.state();
    if (!st || *st == os::ServiceRunState::Stopped) return true;
    // One that was still starting could not take the stop; it is sent again once it runs.
    if (*st == os::ServiceRunState::Running) base::ignore(svc.sendStop(), "best-effort");
  }
  return false;
}

void dropOldFiles() {
  std::string prefix = std::string(kExeName) + ".old-";
  auto names = os::listDir(programDir());
  if (!names) return;
  for (auto& n : *names) {
    if (n.rfind(prefix, 0) == 0) base::ignore(os::removeFile(os::joinPath(programDir(), n)), "best-effort");
  }
}

base::Error extractDLL(const std::string& dir) {
  auto bytes = os::embeddedWintun();
  if (!bytes) return base::fail("missing");
  return os::writeFileWhole(os::joinPath(dir, "wintun.dll"), *bytes);
}

std::vector<std::vector<std::string>> firewallCommands(const std::string& program) {
  return {
      {"netsh", "advfirewall", "firewall", "delete", "rule", "name=Кварнел"},
      {"netsh", "advfirewall", "firewall", "delete", "rule", "name=all", "program=" + program},
      {"netsh", "advfirewall", "firewall", "add", "rule", "name=Кварнел", "dir=in", "action=allow", "program=" + program,
       "enable=yes", "profile=any"},
  };
}

void allowFirewall(const std::string& program) {
  auto& run = installEnv().run;
  if (!run) return;
  for (auto& cmd : firewallCommands(program)) run(60s, cmd);
}

int installService(const std::string& expectedHash) {
  InstallEnv& env = installEnv();
  // The file is opened first and held until the copy is placed: read-share only, so nobody can
  // write, replace or delete it between the elevation prompt, the hash and the copy.
  auto self = env.selfPath();
  std::string exe = programExe();
  bool installed = self && env.samePath(*self, exe);
  base::Result<std::unique_ptr<os::InFile>> held = base::fail("unread");
  if (self && (!installed || !expectedHash.empty())) held = os::openFile(*self, true);

  base::ignore(os::makeDirs(programDir()), "best-effort");
  std::string svcDir = env.serviceDir();
  base::ignore(claimServiceDir(svcDir, static_cast<int64_t>(std::time(nullptr))), "best-effort");
  client::SetLog(svcDir);

  if (!self) return kNoSelfPath;
  std::string content;
  if (!installed || !expectedHash.empty()) {
    if (!held) return kUnreadable;
    auto r = readAll(**held);
    if (!r) return kUnreadable;
    content = std::move(*r);
  }
  if (!expectedHash.empty()) {
    auto digest = crypto::sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
    if (!client::SameSHA256(expectedHash, base::hexEncode(digest))) {
      client::logf("install.hash want=%s got=%x", expectedHash, std::span<const uint8_t>(digest));
      return kHashMismatch;
    }
  }
  auto scm = env.connect();
  if (!scm) {
    client::logf("install.scm err=%v", scm.err);
    return kNoManager;
  }
  std::unique_ptr<os::ManagedService> svc;
  if (auto opened = (*scm)->open(kServiceName)) svc = std::move(*opened);
  if (svc && !stopService(*svc)) {
    client::logf("install.stop failed");
    return kNotStopped;
  }

  std::string old;
  auto undo = [&] {
    restoreOld(old);
    if (svc) client::logf("install.undo start err=%v", svc->start());
  };
  if (!installed) {
    base::Result<std::string> placed;
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (attempt > 0) env.sleep(500ms);
      placed = placeFile(exe, content);
      if (placed) break;
    }
    if (!placed) {
      client::logf("install.copy err=%v", placed.err);
      undo();
      return kNotReplaced;
    }
    old = *placed;
  }
  if (auto e = extractDLL(programDir())) client::logf("install.dll err=%v", e);

  if (svc) {
    if (auto cur = svc->config()) {
      os::ServiceConfig c = serviceConfig();
      c.type = cur->type;
      if (auto e = svc->update(c)) client::logf("install.config err=%v", e);
    }
  } else {
    auto created = (*scm)->create(serviceConfig());
    if (!created) {
      client::logf("install.create err=%v", created.err);
      // No service ran before, so nothing runs the new copy: the program directory is put back
      // as it was, without it.
      if (!installed) {
        std::string aside = old.empty() ? exe : restoreOld(old);
        base::ignore(os::removeFile(aside), "rollback");
      }
      return kNotCreated;
    }
    svc = std::move(*created);
  }
  if (auto e = svc->setRecovery({2s, 5s, 30s}, std::chrono::seconds(86400))) client::logf("install.recovery err=%v", e);
  allowFirewall(exe);
  registerUninstall();
  if (auto e = startWaitingOutLateStart(*svc)) {
    undo();
    return kNotStarted;
  }
  client::logf("install.ok build=%d", buildNumber);
  return kInstalled;
}

std::string psQuote(const std::string& text) {
  // PowerShell ends a single-quoted string at U+2018..U+201B as well as at the ASCII one; each is
  // doubled as itself. In UTF-8 they are E2 80 98..9B.
  std::string out = "'";
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\'') {
      out += "''";
    } else if (text.compare(i, 2, "\xE2\x80") == 0 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 2]) >= 0x98 && static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      out.append(text, i, 3);
      out.append(text, i, 3);
      i += 2;
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string shortcutScript(const std::string& startMenuLink, const std::string& desktopLink, const std::string& target,
                           const std::string& folder) {
  std::string script;
  for (const std::string* link : {&startMenuLink, &desktopLink}) {
    script += "$s=(New-Object -ComObject WScript.Shell).CreateShortcut(" + psQuote(*link) + ");$s.TargetPath=" +
              psQuote(target) + ";$s.WorkingDirectory=" + psQuote(folder) + ";$s.Save();";
  }
  return script;
}

std::string startMenuPrograms() {
  return os::joinPath(
      os::joinPath(os::joinPath(os::joinPath(envOr("APPDATA"), "Microsoft"), "Windows"), "Start Menu"), "Programs");
}

std::string desktopDir() { return os::joinPath(envOr("USERPROFILE"), "Desktop"); }

void writeShortcut(const std::string& target, const std::string& folder) {
  std::string programs = startMenuPrograms();
  base::ignore(os::removeFile(os::joinPath(programs, "Ormesk.lnk")), "best-effort");
  std::string desktop = desktopDir();
  std::string script = shortcutScript(os::joinPath(programs, "Кварнел.lnk"), os::joinPath(desktop, "Кварнел.lnk"), target, folder);
  if (auto& run = installEnv().run) run(60s, {"powershell", "-NoProfile", "-Command", script});
}

void userSetup() {
  auto self = installEnv().selfPath();
  if (!self) return;
  for (const char* key : {"Software\\Classes\\ormesk\\shell\\open\\command", "Software\\Classes\\ormesk\\shell\\open",
                          "Software\\Classes\\ormesk\\shell", "Software\\Classes\\ormesk"}) {
    base::ignore(os::deleteUserKey(key), "best-effort");
  }
  dropUpdates(*self);
  std::string exe = *self, dir = os::dirName(*self);
  {
    std::lock_guard<std::mutex> g(setupMu);
    if (setupTask.joinable()) setupTask.join();
    setupTask = std::jthread([exe, dir] { writeShortcut(exe, dir); });
  }
  std::string mine = installDir();
  if (!installEnv().samePath(dir, mine)) {
    for (const char* f : {"Кварнел.exe", "Ormesk.exe", "wintun.dll"}) base::ignore(os::removeFile(os::joinPath(mine, f)), "best-effort");
  }
}

void waitUserSetup() {
  std::lock_guard<std::mutex> g(setupMu);
  if (setupTask.joinable()) setupTask.join();
}

bool autoStartOn() {
  auto t = os::readFile(os::joinPath(installDir(), "autostart"));
  if (!t) return true;
  return base::trimSpace(*t) != "0";
}

void setAutoStart(bool on) {
  base::ignore(os::writeFileWhole(os::joinPath(installDir(), "autostart"), on ? "1" : "0"), "best-effort");
  if (on) {
    auto self = installEnv().selfPath();
    if (self) base::ignore(os::setRunValue(kRunValue, "\"" + *self + "\" --login"), "best-effort");
  } else {
    base::ignore(os::deleteRunValue(kRunValue), "best-effort");
  }
}

void ensureAutoStart() { setAutoStart(autoStartOn()); }

std::string updateDir() { return os::joinPath(installDir(), "update"); }

void dropUpdates(const std::string& exe) {
  std::string dir = updateDir();
  if (installEnv().samePath(os::dirName(exe), dir)) return;
  base::ignore(os::removeTree(dir), "best-effort");
}

std::string installParameters(const std::vector<std::string>& args, const std::string& extra) {
  std::string p = "--install";
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] != "--sha256") continue;
    std::string v = args[i + 1];
    // Only a hash belongs here; anything that could split into more arguments is quoted whole.
    if (v.find_first_of(" \t\"") != std::string::npos || v.empty()) {
      std::string q;
      for (char c : v)
        if (c != '"') q += c;
      v = "\"" + q + "\"";
    }
    p += " --sha256 " + v;
    break;
  }
  if (!extra.empty()) p += " " + extra;
  return p;
}

bool ensureService(ServiceCheck& c) {
  auto hello = c.link->exchange("hello", "", "", 5s);
  if (hello && hello->build >= buildNumber) return true;
  if (hello) client::logf("svc.old build=%d", hello->build);
  else client::logf("svc.hello err=%v", hello.err);
  c.link->leaveApp();
  return elevatedInstall(c, "");
}

bool elevatedInstall(ServiceCheck& c, const std::string& extra) {
  auto self = c.selfPath ? c.selfPath() : base::Result<std::string>(base::fail("self"));
  std::string params = installParameters(c.args, extra);
  // The installer may wait out the old service\'s stop and a late start before it answers.
  if (!self || !c.runElevated || !c.runElevated(*self, params, kElevatedWait)) {
    client::logf("svc.install failed");
    return false;
  }
  // A service the installer saw running late may take as long again to open its link.
  auto now = c.now ? c.now : [] { return std::chrono::steady_clock::now(); };
  auto deadline = now() + kLateStartWait;
  for (;;) {
    auto hello = c.link->exchange("hello", "", "", 3s);
    if (hello && hello->build >= buildNumber) return true;
    if (now() >= deadline) break;
    if (c.sleep) c.sleep(500ms);
    else std::this_thread::sleep_for(500ms);
  }
  client::logf("svc.install no answer");
  return false;
}

}  // namespace program
