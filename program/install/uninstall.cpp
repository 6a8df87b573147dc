/*
 * Removes the installed program in thirteen steps and reports what became of each.
 * uninstallProgram asks first, then runs removeProgram itself when elevated, or starts an elevated
 * quiet copy and reads its exit code; uninstallCode packs the failed steps into that number and
 * uninstallMessage unpacks them for the user. The steps share a Run and go on after a failure, but
 * later ones read earlier outcomes: without a service there are no routes to delete, and after a
 * failure the executable and the list entry stay so that the removal can be repeated.
 */
#include "program/install/uninstall.h"

#include <set>

#include "client/account/profile.h"
#include "client/log.h"
#include "os/dns_cache.h"
#include "os/file.h"
#include "os/file_stream.h"
#include "os/instance.h"
#include "os/store.h"
#include "program/build.h"
#include "program/entry.h"
#include "program/install/install.h"
#include "program/install/takeover.h"
#include "program/network/addresses.h"

namespace program {
namespace {

using namespace std::chrono_literals;

// Indexed by the integer value of UninstallStep, as kStepWords is: a step inserted in the enum
// needs its entry at the same place in both tables.
const char* const kStepNames[kUninstallStepCount] = {"apps",     "service",   "filters",   "policy", "routes",
                                                      "driver",   "firewall",  "shortcuts", "autostart", "update",
                                                      "data",     "program",   "registration"};
// As the last message names them ("Не удалось убрать: ...").
const char* const kStepWords[kUninstallStepCount] = {
    "окно Кварнела",   "службу Кварнела", "фильтры трафика", "правила DNS",      "маршруты туннеля",
    "драйвер Wintun",  "правило брандмауэра", "ярлыки",     "автозапуск",       "папку обновлений",
    "служебные файлы", "папку программы", "запись в списке программ"};

// What stays of the per-user directory and of the service directory.
const std::set<std::string> kAccountFiles = {"session.json", "install.id", "reports.json", "reports-closed.json",
                                             "overrides.json"};
// The log stays as a file because the steps after stepData still write to it; stepData cuts the
// older lines out of it.
const std::set<std::string> kServiceKeeps = {"device.key", "vpn.log"};

std::string version() { return "1.0.0." + std::to_string(buildNumber); }

// The path usually holds a blank ("Program Files"), so the command lines in the list entry need
// the quotes.
std::string quotedExe() {
  std::string q = "\"";
  q += programExe();
  q += '"';
  return q;
}

// One step's outcome from what it found and the first error.
Outcome outcomeOf(bool found, const base::Error& err) {
  // An error outranks a find: two shortcuts deleted and one stuck gives Failed.
  if (err) return Outcome::Failed;
  return found ? Outcome::Removed : Outcome::Nothing;
}

struct Run {
  UninstallReport report;
  size_t logStart = 0;  // where this run's lines begin in the service's log
  std::string svcDir;

  void add(UninstallStep s, Outcome o) { report.steps.push_back({s, o}); }
  // A step that has not run yet reads as Nothing, so a step may only ask about ones called before
  // it in removeProgram.
  Outcome of(UninstallStep s) const {
    for (auto& r : report.steps)
      if (r.step == s) return r.outcome;
    return Outcome::Nothing;
  }
  bool anyFailed() const { return !report.failed().empty(); }
};

// Removes the entries of DIR that KEEP does not name; counts what went, keeps the first error.
void thinOut(const std::string& dir, const std::function<bool(const std::string&)>& keep, int& removed, base::Error& err) {
  if (!os::fileExists(dir)) return;
  auto names = os::listDir(dir);
  if (!names) {
    if (!err) err = names.err;
    return;
  }
  for (auto& n : *names) {
    if (keep(n)) continue;
    if (auto e = os::removeTree(os::joinPath(dir, n))) {
      if (!err) err = e;
    } else {
      ++removed;
    }
  }
}

void stepApps(Run& run) {
  AppsClosed c = uninstallEnv().closeApps();
  client::logf("uninstall.apps found=%d left=%d", c.found, c.left);
  run.add(UninstallStep::Apps, c.left > 0 ? Outcome::Failed : c.found > 0 ? Outcome::Removed : Outcome::Nothing);
}

void stepService(Run& run) {
  auto scm = installEnv().connect();
  if (!scm) {
    client::logf("uninstall.service err=%v", scm.err);
    run.add(UninstallStep::Service, Outcome::Failed);
    return;
  }
  auto svc = (*scm)->open(kServiceName);
  if (!svc) {
    // Only "missing" means there was no service; stepRoutes relies on that Nothing, so other open
    // errors must count as Failed.
    bool missing = svc.err.is("missing");
    client::logf("uninstall.service found=false err=%v", missing ? base::Error() : svc.err);
    run.add(UninstallStep::Service, missing ? Outcome::Nothing : Outcome::Failed);
    return;
  }
  // Its stop takes the tunnel down and releases the block; a service that does not stop is
  // still marked for deletion, and goes when it ends.
  bool stopped = stopService(**svc);
  base::Error e = (*svc)->remove();
  // Windows deletes a marked service only once it has stopped and its open handles are closed, so
  // ours is let go here.
  svc->reset();
  client::logf("uninstall.service found=true stopped=%v err=%v", stopped, e);
  run.add(UninstallStep::Service, stopped && !e ? Outcome::Removed : Outcome::Failed);
}

void stepFilters(Run& run) {
  auto r = uninstallEnv().removeFilters();
  if (!r) {
    client::logf("uninstall.filters err=%v", r.err);
    run.add(UninstallStep::Filters, Outcome::Failed);
    return;
  }
  // An engine that is down counts as nothing to remove, so it does not hold back the program
  // folder or the list entry.
  if (r->engineDown) {
    client::logf("uninstall.filters removed=0 sublayer=false engine=down code=%s", r->engineErr);
    run.add(UninstallStep::Filters, Outcome::Nothing);
    return;
  }
  client::logf("uninstall.filters removed=%d sublayer=%v err=%v", r->filters, r->subLayer, base::Error());
  run.add(UninstallStep::Filters, r->filters > 0 || r->subLayer ? Outcome::Removed : Outcome::Nothing);
}

void stepPolicy(Run& run) {
  os::PolicyRemoval p = uninstallEnv().removePolicy();
  // Flushed after the rules are gone, so that new lookups do not get answers cached under them; a
  // failed flush shows only in the log.
  bool flushed = uninstallEnv().flushCache();
  client::logf("uninstall.policy removed=%d flushed=%v err=%v", p.removed, flushed, p.err);
  run.add(UninstallStep::Policy, outcomeOf(p.removed > 0, p.err));
}

// The routes the service adds on its adapter: the pool, the steering resolver, the profile's
// ranges and the hosts of the address list. They live as long as the adapter; these lines are
// for one that outlived its service.
std::vector<std::string> routeLines(const std::string& svcDir) {
  std::vector<net::V4Prefix> prefixes = {*net::parseV4Prefix("172.28.0.0/15"), *net::parseV4Prefix("10.97.0.53/32")};
  if (auto p = client::Load(svcDir)) {
    for (auto& r : net::ipv4Ranges(p->Ranges)) prefixes.push_back(r);
  }
  if (auto t = os::readFile(os::joinPath(svcDir, "addresses.txt"))) {
    for (auto& a : net::parseAddressList(*t))
      if (!a.v6) prefixes.push_back({a.v4, 32});
  }
  std::vector<std::string> lines;
  std::set<std::string> seen;
  for (auto& p : prefixes) {
    std::string text = p.text();
    // The same prefix can come from several sources; its text is the key, so a host listed twice
    // gives one line.
    if (!seen.insert(text).second) continue;
    lines.push_back("interface ipv4 delete route prefix=" + text + " interface=\"Ormesk\" store=active");
  }
  return lines;
}

// Has to run before stepData, which deletes the address list that routeLines reads.
void stepRoutes(Run& run) {
  // Without a service there was no adapter either, so no route of ours.
  if (run.of(UninstallStep::Service) == Outcome::Nothing || run.svcDir.empty()) {
    client::logf("uninstall.routes lines=0 err=%v", base::Error());
    run.add(UninstallStep::Routes, Outcome::Nothing);
    return;
  }
  std::vector<std::string> lines = routeLines(run.svcDir);
  std::string script;
  for (auto& l : lines) script += l + "\r\n";
  std::string path = os::joinPath(run.svcDir, "routes.netsh");
  base::Error err = os::writeFileWhole(path, script);
  if (!err) {
    os::Command c;
    c.program = "netsh";
    c.args = {"-f", path};
    os::CommandOutput out = uninstallEnv().run(90s, c);
    // Deleted whether or not netsh succeeded; if this fails, stepData clears the file with the
    // rest of the directory.
    base::ignore(os::removeFile(path), "best-effort");
    // A line whose route went with its adapter fails, and netsh then ends with a non-zero
    // status: only a netsh that did not run or did not finish counts as a failure.
    if (out.err && (out.err.is("timeout") || out.err.message().rfind("start", 0) == 0)) err = out.err;
    client::logf("uninstall.routes lines=%d err=%v status=%v", static_cast<int>(lines.size()), err, out.err);
  } else {
    client::logf("uninstall.routes lines=%d err=%v", static_cast<int>(lines.size()), err);
  }
  // Counted as found without knowing whether a route existed, as netsh's status does not tell; the
  // service step was not Nothing, so this cannot hide an empty run.
  run.add(UninstallStep::Routes, outcomeOf(true, err));
}

// Has to run before stepProgram, which removes the library from the program folder.
void stepDriver(Run& run) {
  // The library beside the program knows how; without it there is nothing of ours to ask.
  auto r = uninstallEnv().deleteDriver(os::joinPath(programDir(), "wintun.dll"));
  bool found = r && *r;
  client::logf("uninstall.driver found=%v err=%v", found, r.err);
  run.add(UninstallStep::Driver, outcomeOf(found, r.err));
}

void stepFirewall(Run& run) {
  os::Command show;
  show.program = "netsh";
  show.args = {"advfirewall", "firewall", "show", "rule", "name=Кварнел"};
  os::CommandOutput s = uninstallEnv().run(60s, show);
  // netsh says "no rules match" with a non-zero status.
  bool found = !s.err;
  base::Error err;
  // A plain non-zero status means no rule and gives Nothing; a netsh that did not start or finish
  // leaves the question open and gives Failed.
  if (s.err && (s.err.is("timeout") || s.err.message().rfind("start", 0) == 0)) err = s.err;
  if (found) {
    os::Command del;
    del.program = "netsh";
    del.args = {"advfirewall", "firewall", "delete", "rule", "name=Кварнел"};
    err = uninstallEnv().run(60s, del).err;
  }
  client::logf("uninstall.firewall found=%v err=%v", found, err);
  run.add(UninstallStep::Firewall, outcomeOf(found, err));
}

void stepShortcuts(Run& run) {
  int removed = 0;
  base::Error err;
  for (const std::string& link : {os::joinPath(startMenuPrograms(), "Кварнел.lnk"), os::joinPath(desktopDir(), "Кварнел.lnk"),
                                  os::joinPath(startMenuPrograms(), "Ormesk.lnk")}) {
    if (!os::fileExists(link)) continue;
    if (auto e = os::removeFile(link)) {
      if (!err) err = e;
    } else {
      ++removed;
    }
  }
  client::logf("uninstall.shortcuts removed=%d err=%v", removed, err);
  run.add(UninstallStep::Shortcuts, outcomeOf(removed > 0, err));
}

void stepAutostart(Run& run) {
  auto r = uninstallEnv().removeRunValue();
  bool found = r && *r;
  client::logf("uninstall.autostart found=%v err=%v", found, r.err);
  run.add(UninstallStep::Autostart, outcomeOf(found, r.err));
}

void stepUpdate(Run& run) {
  std::string dir = updateDir();
  bool found = os::fileExists(dir);
  base::Error err = found ? os::removeTree(dir) : base::Error();
  client::logf("uninstall.update found=%v err=%v", found, err);
  run.add(UninstallStep::Update, outcomeOf(found, err));
}

void stepData(Run& run) {
  int removed = 0;
  base::Error err;
  // The uninstaller may itself run from one of these folders, and Windows does not delete the file
  // of a running program; without a known path nothing is treated as self.
  auto self = installEnv().selfPath();
  auto isSelf = [&](const std::string& dir, const std::string& n) {
    return self && installEnv().samePath(os::joinPath(dir, n), *self);
  };
  std::string mine = installDir();
  thinOut(mine, [&](const std::string& n) { return kAccountFiles.count(n) > 0 || isSelf(mine, n); }, removed, err);
  // Looks again after the thinning: with session.json kept, the folder stays; with nothing kept,
  // it goes.
  if (os::fileExists(mine)) {
    auto left = os::listDir(mine);
    // Nothing of the user's in it: the folder goes too.
    if (left && left->empty()) {
      if (auto e = os::removeTree(mine); e && !err) err = e;
    }
  }
  if (!run.svcDir.empty()) {
    thinOut(run.svcDir, [&](const std::string& n) { return kServiceKeeps.count(n) > 0 || isSelf(run.svcDir, n); },
            removed, err);
    // The service's own lines go (they name the sites looked up); this run's record stays.
    std::string log = os::joinPath(run.svcDir, "vpn.log");
    if (run.logStart > 0) {
      // With 5000 bytes at the start and 6200 now, the last 1200 are kept. A log that has become
      // shorter is left as it is, since substr throws for a start beyond the end.
      if (auto t = os::readFile(log); t && t->size() >= run.logStart) {
        if (auto e = os::writeFileWhole(log, t->substr(run.logStart)); e && !err) err = e;
      }
      // The offset belonged to the old file; in the rewritten one this run's lines begin at 0.
      run.logStart = 0;
    }
  }
  client::logf("uninstall.data removed=%d err=%v", removed, err);
  run.add(UninstallStep::Data, outcomeOf(removed > 0, err));
}

void stepProgram(Run& run) {
  std::string dir = programDir();
  if (!os::fileExists(dir)) {
    client::logf("uninstall.program found=false err=%v", base::Error());
    run.add(UninstallStep::Program, Outcome::Nothing);
    return;
  }
  InstallEnv& env = installEnv();
  auto self = env.selfPath();
  bool inside = self && env.samePath(os::dirName(*self), dir);
  // After a failed step the executable stays, so that the entry in the list can run it again
  // (and the library, which the driver step needs).
  bool keep = run.anyFailed();
  std::string exe = programExe(), dll = os::joinPath(dir, "wintun.dll");
  int removed = 0;
  base::Error err;
  thinOut(dir,
          [&](const std::string& n) {
            std::string p = os::joinPath(dir, n);
            // The running executable cannot be deleted yet, so it is spared here and left to the
            // helper or the restart below.
            return (inside && env.samePath(p, *self)) || (keep && (env.samePath(p, exe) || env.samePath(p, dll)));
          },
          removed, err);
  std::string way = "none";
  // After a failure nothing is put off till exit or restart either, or the executable kept for a
  // second run would vanish.
  if (keep) {
    way = "kept";
  } else if (inside) {
    way = "after-exit";
    // The helper deletes the folder once this process has ended. If it cannot be set up, the
    // executable and then its folder are set for deletion at the next restart; err is set only if
    // that fails too.
    if (auto e = uninstallEnv().removeAfterExit(dir)) {
      client::logf("uninstall.program helper err=%v", e);
      base::Error a = uninstallEnv().removeAtRestart(*self), b = uninstallEnv().removeAtRestart(dir);
      if (a || b) {
        if (!err) err = a ? a : b;
      } else {
        way = "restart";
        run.report.atRestart = true;
      }
    }
  } else if (auto e = os::removeTree(dir); e && !err) {
    err = e;
  }
  client::logf("uninstall.program found=true removed=%d self=%s err=%v", removed, way, err);
  run.add(UninstallStep::Program, err ? Outcome::Failed : keep ? Outcome::Kept : Outcome::Removed);
}

void stepRegistration(Run& run) {
  // Runs last so that a failure in any step before it keeps the entry, from which the user can
  // start the removal again.
  if (run.anyFailed()) {
    client::logf("uninstall.registration kept=true");
    run.add(UninstallStep::Registration, Outcome::Kept);
    return;
  }
  auto r = uninstallEnv().deleteEntry();
  bool found = r && *r;
  client::logf("uninstall.registration found=%v err=%v", found, r.err);
  run.add(UninstallStep::Registration, outcomeOf(found, r.err));
}

AppsClosed closeAppWindows() {
  AppsClosed c;
  std::set<uint32_t> seen;
  for (int i = 0; i < 8; ++i) {
    auto w = findWindow();
    if (!w) break;
    // The same process found again means its closing did not work; stopping here saves waiting
    // through the same limits again.
    if (!seen.insert(w->pid).second) {
      c.left = 1;
      break;
    }
    closeWindow(*w);
  }
  c.found = static_cast<int>(seen.size());
  if (!c.left && findWindow()) c.left = 1;
  return c;
}

}  // namespace

const char* stepName(UninstallStep s) { return kStepNames[static_cast<int>(s)]; }

bool UninstallReport::nothing() const {
  for (auto& s : steps)
    if (s.outcome != Outcome::Nothing) return false;
  return true;
}

std::vector<UninstallStep> UninstallReport::failed() const {
  std::vector<UninstallStep> out;
  for (auto& s : steps)
    if (s.outcome == Outcome::Failed) out.push_back(s.step);
  return out;
}

int uninstallCode(const UninstallReport& r) {
  auto left = r.failed();
  if (!left.empty()) {
    int code = kLeft;
    // The bit is the step's index above kLeftShift: service (1) and routes (4) failing set bits
    // kLeftShift+1 and kLeftShift+4, with kLeft in the low byte.
    for (auto s : left) code |= 1 << (kLeftShift + static_cast<int>(s));
    return code;
  }
  if (r.nothing()) return kNothingToRemove;
  return r.atRestart ? kRemovedAtRestart : kRemoved;
}

std::string uninstallMessage(int code) {
  switch (code) {
    case kRemoved: return kUninstalled;
    case kRemovedAtRestart: return kUninstalledAtRestart;
    case kNothingToRemove: return kNothingToUninstall;
    case kDeclined: return "";
    case kNotElevated: return kUninstallNotElevated;
    default: break;
  }
  std::string words;
  // Only a code with kLeft in its low byte carries step bits; any other number, such as the exit
  // code of a copy that broke off, leaves words empty and gets the general text.
  if ((code & 0xFF) == kLeft) {
    for (int i = 0; i < kUninstallStepCount; ++i) {
      if (!(code & (1 << (kLeftShift + i)))) continue;
      if (!words.empty()) words += ", ";
      words += kStepWords[i];
    }
  }
  if (words.empty()) return "Кварнел удалён не полностью.\n\nПерезагрузите компьютер и запустите удаление ещё раз.";
  return "Кварнел удалён не полностью. Не удалось убрать: " + words +
         ".\n\nПерезагрузите компьютер и удалите Кварнел ещё раз из списка установленных программ: удаление доделает "
         "остальное.";
}

UninstallEnv& uninstallEnv() {
  static UninstallEnv e = [] {
    UninstallEnv x;
    x.ask = [](const std::string& q) { return os::askYesNo("Кварнел", q, 0x10024); };
    x.tell = [](const std::string& text, bool) { notice(text); };
    x.elevated = os::processElevated;
    x.runElevated = [](const std::string& file, const std::string& params) {
      // Has to outlast the elevated copy's own waits: up to 180 s for the service's stop, 90 s for
      // the routes and twice 60 s for the firewall make 390 s.
      return os::runElevatedCode(file, params, 600s);
    };
    x.closeApps = closeAppWindows;
    x.removeFilters = os::removeTrafficFilters;
    x.removePolicy = os::removePolicyRules;
    x.flushCache = os::flushResolverCache;
    x.run = os::outputWithin;
    x.deleteDriver = os::deleteWintunDriver;
    x.removeRunValue = [] { return os::removeRunValue(kRunValue); };
    x.removeAfterExit = os::removeDirAfterExit;
    x.removeAtRestart = os::removeAtRestart;
    x.writeEntry = [](const os::UninstallEntry& e) { return os::writeUninstallEntry(kUninstallKey, e); };
    x.deleteEntry = [] { return os::deleteUninstallEntry(kUninstallKey); };
    return x;
  }();
  return e;
}

os::UninstallEntry uninstallEntry() {
  os::UninstallEntry e;
  e.displayName = kServiceDisplay;
  e.displayVersion = version();
  e.displayIcon = programExe() + ",0";
  e.installLocation = programDir();
  e.uninstallString = quotedExe() + " --uninstall";
  e.quietUninstallString = quotedExe() + " --uninstall --quiet";
  // Rounded up to whole KiB: 1024 bytes give 1, 1025 give 2. Measured now, so the files have to be
  // in place before the entry is written.
  e.estimatedSizeKiB = static_cast<uint32_t>((os::treeBytes(programDir()) + 1023) / 1024);
  return e;
}

void registerUninstall() {
  // A failed entry is only logged; the caller is not told.
  if (auto e = uninstallEnv().writeEntry(uninstallEntry())) client::logf("install.register err=%v", e);
}

UninstallReport removeProgram() {
  Run run;
  std::string svcDir = installEnv().serviceDir();
  // A machine without the service directory gets none made: the record then goes nowhere.
  if (os::fileExists(svcDir)) {
    run.svcDir = svcDir;
    client::SetLog(svcDir);
    // Measured before this run's first line is written, so that stepData's cut keeps
    // "uninstall.start". An unreadable log leaves 0, and stepData then does not cut it.
    if (auto t = os::readFile(os::joinPath(svcDir, "vpn.log"))) run.logStart = t->size();
  }
  client::logf("uninstall.start build=%d", buildNumber);
  // Apps and service end first, so that they do not use or recreate what the later steps take
  // away. The last two steps judge by the failures before them.
  stepApps(run);
  stepService(run);
  stepFilters(run);
  stepPolicy(run);
  stepRoutes(run);
  stepDriver(run);
  stepFirewall(run);
  stepShortcuts(run);
  stepAutostart(run);
  stepUpdate(run);
  stepData(run);
  stepProgram(run);
  stepRegistration(run);
  if (run.report.nothing()) {
    client::logf("uninstall.nothing");
  } else {
    std::string left;
    for (auto s : run.report.failed()) {
      if (!left.empty()) left += ',';
      left += stepName(s);
    }
    client::logf("uninstall.done left=%s", left.empty() ? "none" : left);
  }
  return run.report;
}

// quiet drops both the question and the message and leaves only the code, which is how the
// elevated copy reports to the one that asked.
int uninstallProgram(bool quiet) {
  UninstallEnv& u = uninstallEnv();
  if (!quiet && !u.ask(kUninstallQuestion)) return kDeclined;
  int code;
  if (u.elevated()) {
    code = uninstallCode(removeProgram());
  } else {
    // The question has been answered here: the elevated copy only removes, and this one tells.
    auto self = installEnv().selfPath();
    // An unknown own path becomes the same kind of error as a refused or failed start, and both
    // end as kNotElevated.
    auto r = self ? u.runElevated(*self, "--uninstall --quiet") : base::Result<uint32_t>(self.err);
    code = r ? static_cast<int>(*r) : kNotElevated;
  }
  if (!quiet) u.tell(uninstallMessage(code), code != kRemoved && code != kRemovedAtRestart && code != kNothingToRemove);
  return code;
}

}  // namespace program
