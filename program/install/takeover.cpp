#include "program/install/takeover.h"

#include <mutex>
#include <thread>

#include "client/log.h"
#include "os/file_stream.h"
#include "program/build.h"
#include "program/entry.h"
#include "program/link/app.h"

namespace program {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::mutex lockMu;
std::unique_ptr<os::NamedMutex> instanceLock;

void pause(TakeoverHost* h, std::chrono::milliseconds d) {
  if (h && h->sleep) h->sleep(d);
  else std::this_thread::sleep_for(d);
}

// The host with its empty system members filled by the real ones.
TakeoverHost withSystem(const TakeoverHost& given) {
  TakeoverHost h = given;
  if (!h.confirm) h.confirm = confirmTakeover;
  if (!h.takeInstance) h.takeInstance = takeInstance;
  if (!h.takeoverLock)
    h.takeoverLock = []() -> std::unique_ptr<os::NamedMutex> {
      auto m = os::createNamedMutex(kTakeoverLock);
      return m ? std::move(*m) : nullptr;
    };
  if (!h.waitInstance) h.waitInstance = waitInstance;
  if (!h.findWindow) h.findWindow = findWindow;
  if (!h.canClose) h.canClose = canClose;
  if (!h.closeWindow) h.closeWindow = closeWindow;
  if (!h.raise) h.raise = os::raiseWindow;
  return h;
}

}  // namespace

bool takeInstance() {
  std::lock_guard<std::mutex> g(lockMu);
  if (instanceLock) return true;
  auto m = os::createNamedMutex(kInstanceLock);
  if (!m) return false;  // exists or denied (any other failure keeps going as the app)
  instanceLock = std::move(*m);
  return true;
}

bool waitInstance(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (takeInstance()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

void closeInstanceLock() {
  std::lock_guard<std::mutex> g(lockMu);
  instanceLock.reset();
}

std::optional<RunningWindow> findWindow() {
  auto w = os::findTopWindow(kWindowClass);
  if (!w) return std::nullopt;
  uint32_t pid = os::windowProcessId(*w);
  if (pid == 0) return std::nullopt;
  RunningWindow rw;
  rw.window = *w;
  rw.pid = pid;
  auto p = os::openWatched(pid);
  if (!p) {
    client::logf("takeover.open pid=%d err=%v", pid, p.err);
    return rw;
  }
  // The window may have closed and its id gone to another process meanwhile.
  if (os::windowProcessId(*w) != pid) return std::nullopt;
  rw.process = std::move(*p);
  auto path = rw.process->imagePath();
  if (!path) {
    client::logf("takeover.path err=%v", path.err);
    return rw;
  }
  auto v = os::fileVersion(*path);
  if (!v) {
    client::logf("takeover.version err=%v", v.err);
    return rw;
  }
  rw.ours = v->product == "Кварнел" || v->product == "Ormesk";
  rw.build = v->build;
  client::logf("takeover.found pid=%d build=%d ours=%v file=%s", pid, rw.build, rw.ours, os::baseName(*path));
  return rw;
}

bool confirmTakeover() { return os::askYesNo("Кварнел", kUnknownVersionQuestion, 0x10024); }

bool canClose(const RunningWindow& w) { return w.pid != 0 && os::canTerminate(w.pid); }

void closeWindow(RunningWindow& w) {
  if (os::postDestroy(w.window) && w.process && w.process->waitExit(20s)) {
    client::logf("takeover.closed");
    return;
  }
  bool gone = false;
  base::Error e = os::terminateProcess(w.pid, 5s, gone);
  if (e && e.message().rfind("open", 0) == 0) {
    client::logf("takeover.kill err=%v", e);
    return;
  }
  client::logf("takeover.killed err=%v gone=%v", e, gone);
}

void closeOldWindow() {
  auto w = findWindow();
  if (w && w->ours && w->build < buildNumber) closeWindow(*w);
}

std::pair<bool, std::string> takeOver(RunningWindow& w, TakeoverHost& given) {
  TakeoverHost h = withSystem(given);
  auto st = h.link->exchange("state", "", "", 10s);
  h.link->dropLinkNow();  // no "leave": the service keeps the tunnel as it is
  bool up = st && st->up;
  bool own = h.canClose(w);
  int serviceBuild = st ? st->build : 0;
  client::logf("takeover.start build=%d service=%d up=%v own=%v", buildNumber, serviceBuild, up, own);
  if (!st || serviceBuild < buildNumber || !own) {
    if (!h.elevatedInstall || !h.elevatedInstall(own ? "" : "--close-old")) return {false, kNotInstalledTakeover};
  }
  if (own && w.process && w.process->running()) h.closeWindow(w);
  if (!h.waitInstance(10s)) return {false, kNotClosed};
  if (up) resumeTunnel = true;  // a "--resume" of our own stays
  return {true, ""};
}

std::pair<bool, std::string> firstInstance(TakeoverHost& given) {
  TakeoverHost h = withSystem(given);
  if (h.takeInstance()) return {true, ""};
  auto busy = h.takeoverLock();
  if (!busy) return {false, ""};  // another start is taking over
  auto deadline = Clock::now() + 20s;
  std::optional<RunningWindow> found;
  for (;;) {
    found = h.findWindow();
    if (found) break;
    if (h.takeInstance()) return {true, ""};
    if (Clock::now() >= deadline) return {false, kStillStarting};
    pause(&h, 250ms);
  }
  RunningWindow& w = *found;
  if (w.ours && w.build > 0 && w.build < buildNumber) return takeOver(w, h);
  if (w.ours && w.build >= buildNumber) {
    h.raise(w.window);
    return {false, ""};
  }
  if (h.confirm()) return takeOver(w, h);
  h.raise(w.window);
  return {false, ""};
}

}  // namespace program
