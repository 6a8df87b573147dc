#include "program/link/app.h"

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "client/account/profile.h"
#include "client/log.h"
#include "os/file.h"

namespace program {

using namespace std::chrono_literals;

AppLink::AppLink(Options o) : opt_(std::move(o)), window_(opt_.window) {
  if (!opt_.dial) opt_.dial = [] { return os::dialLink(os::defaultLinkName()); };
  if (!opt_.profileReady) opt_.profileReady = storedProfileReady;
}

base::Error storedProfileReady(const std::string& dataDir) {
  auto p = client::Load(dataDir);
  if (!p) return p.err;
  if (client::viewOf(*p).State != "ready") return base::fail("closed");
  return {};
}

AppLink::~AppLink() = default;

void AppLink::setWindow(LinkWindow* w) {
  std::unique_lock<std::mutex> l(windowMu_);
  windowFree_.wait(l, [this] { return windowUsers_ == 0; });
  window_ = w;
}

LinkWindow* AppLink::acquireWindow() {
  std::lock_guard<std::mutex> g(windowMu_);
  if (window_) ++windowUsers_;
  return window_;
}

void AppLink::releaseWindow() {
  std::lock_guard<std::mutex> g(windowMu_);
  if (--windowUsers_ == 0) windowFree_.notify_all();
}

void AppLink::dropLocked() {
  reader_.reset();
  if (conn_) conn_->close();
  conn_.reset();
  sentProfile_.clear();
}

base::Result<LinkReply> AppLink::exchange(const std::string& op, const std::string& profile,
                                          const std::string& secret, std::chrono::milliseconds timeout) {
  if (ending_) return base::fail("closed");  // without waiting for the leave that holds the lock
  std::lock_guard<std::mutex> g(linkMu_);
  if (ending_) return base::fail("closed");
  return exchangeLocked(op, profile, secret, timeout);
}

base::Result<LinkReply> AppLink::exchangeLocked(const std::string& op, const std::string& profile,
                                                const std::string& secret, std::chrono::milliseconds timeout) {
  if (!conn_) {
    auto c = opt_.dial();
    if (!c) return c.err;
    conn_ = std::move(c.value);
    reader_ = std::make_unique<LineReader>(*conn_, appReaderSize, maxLinkLine);
    sentProfile_.clear();
  }
  LinkRequest req{op, profile, secret};
  // The service starts tunnels from the profile the app saw last: send it whenever it changed.
  if (auto file = opt_.dataDir.empty() ? base::Result<std::string>(base::fail("no dir"))
                                        : os::readFile(os::joinPath(opt_.dataDir, "session.json"));
      file && *file != sentProfile_ && nlohmann::json::accept(*file)) {
    req.profile = *file;
  }
  if (!req.profile.empty() && !nlohmann::json::accept(req.profile)) req.profile.clear();

  conn_->setDeadline(os::LinkClock::now() + timeout);
  {
    std::lock_guard<std::mutex> b(busyMu_);
    busy_ = conn_.get();
  }
  base::Result<LinkReply> reply;
  // Cut off already (closing() came between the two locks): the service must not act on it.
  if (ending_ && op != "leave") {
    reply = base::fail("closed");
  } else if (auto e = conn_->write(encodeRequest(req) + "\n")) {
    reply = e;
  } else if (auto line = reader_->readLine(); !line) {
    reply = line.err;
  } else {
    reply = decodeReply(*line);
  }
  {
    std::lock_guard<std::mutex> b(busyMu_);
    busy_ = nullptr;
  }
  if (!reply) {
    dropLocked();
    return reply;
  }
  // A refused profile is sent again next time.
  if (!req.profile.empty() && reply->error != "profile") sentProfile_ = req.profile;
  serviceUp = reply->up;
  serviceWaiting = reply->up && reply->waiting;
  if (reply->notice) {
    client::logf("net.whitelist.notice");
    if (LinkWindow* w = acquireWindow()) {
      w->trayNote("Кварнел", restrictionNotice);
      releaseWindow();
    }
  }
  return reply;
}

base::Error AppLink::startTunnel() {
  if (auto e = opt_.profileReady(opt_.dataDir)) return e;
  auto r = exchange("up", "", "", 90s);
  if (!r) return r.err;
  if (!r->error.empty()) return base::fail(r->error);
  if (r->up) return {};
  return base::fail("down");
}

void AppLink::stopTunnel() {
  auto r = exchange("down", "", "", 30s);
  if (!r) client::logf("svc.down err=%v", r.err);
}

void AppLink::leaveApp() {
  std::lock_guard<std::mutex> g(linkMu_);
  base::ignore(exchangeLocked("leave", "", "", opt_.leaveWithin).err, "best-effort");
  dropLocked();
}

void AppLink::closing() {
  ending_ = true;
  std::lock_guard<std::mutex> b(busyMu_);
  if (busy_) busy_->close();
}

void AppLink::dropLinkNow() {
  std::lock_guard<std::mutex> g(linkMu_);
  dropLocked();
}

void AppLink::watchOnce() {
  LinkWindow* w = acquireWindow();
  if (!w) return;
  struct Release {
    AppLink* l;
    ~Release() { l->releaseWindow(); }
  } release{this};
  PhaseView seen = w->phase();
  if (seen.connecting) return;
  auto r = exchange("state", "", "", 10s);
  if (!r) return;
  if (seen.phase == "on" && !r->up) {
    client::logf("tun.stop by=service");
    w->setPhase("off", "");
  }
  PhaseView now = w->phase();
  bool showsNotice = now.phase == "wait" && now.note == restrictionNotice;
  if (r->up && r->waiting) {
    if (!showsNotice) w->setPhase("wait", restrictionNotice);
    return;
  }
  if (showsNotice) {
    w->setPhase(r->up ? "on" : "off", "");
    return;
  }
  // A window that shows "on" or the plain "wait" of a running connect is left alone.
  if (seen.phase != "on" && seen.phase != "wait" && r->up) w->setPhase("on", "");
}

void AppLink::watchService(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    {
      std::unique_lock<std::mutex> l(m);
      if (cv.wait_for(l, stop, opt_.pollEvery, [] { return false; })) break;
    }
    if (stop.stop_requested()) break;
    watchOnce();
  }
}

base::Result<std::string> AppLink::loadSecret() {
  auto r = exchange("secret-get", "", "", 5s);
  base::Error e;
  if (!r) {
    e = r.err;
  } else if (!r->ok || !r->keeps) {
    e = base::fail(r->error.empty() ? "secret" : r->error);
  } else {
    return r->secret;
  }
  client::logf("secret.load failed err=%v", e);
  return e;
}

base::Error AppLink::saveSecret(const std::string& secret) {
  auto r = exchange("secret-put", "", secret, 5s);
  if (!r) return r.err;
  if (r->ok && r->keeps) return {};
  return base::fail("service: " + r->error);
}

}  // namespace program
