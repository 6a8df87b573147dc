#include "client/engine/engine.h"

#include <thread>

#include "client/account/session.h"
#include "client/engine/config.h"
#include "client/engine/push.h"
#include "client/hooks.h"
#include "client/log.h"
#include "client/netlog/netlog.h"
#include "client/tasks.h"

namespace client {

namespace {

using std::chrono::seconds;

constexpr milliseconds kHandshakeWait = seconds(2);
constexpr milliseconds kPoll{400};
constexpr auto kFresh = seconds(180);
constexpr milliseconds kRound = seconds(10);
constexpr auto kCheckAge = seconds(60);
constexpr int kFailsBeforeCheck = 2;
constexpr auto kFlushSpacing = std::chrono::hours(1);

void flushInBackground() { startTask([] { FlushNetlog(); }); }

}  // namespace

Engine::Engine(Tag, const Profile& p, std::vector<Entrance> list) : list_(std::move(list)), base_(p) {}

Engine::~Engine() {
  // Normally closed already; a supervisor dropped without Close still releases the engine.
  if (dev_) dev_->close();
}

std::shared_ptr<wg::Peer> Engine::firstPeer(wg::Device& dev) {
  auto text = dev.get();
  if (!text.ok()) return nullptr;
  auto key = peerKeyOf(*text);
  if (!key) return nullptr;
  return dev.lookupPeer(*key);
}

void Engine::onEndpoint(const std::string& endpoint) {
  auto hook = hooks().OnEndpoint;
  if (hook) hook(endpoint);
}

base::Error Engine::use(int p) {
  if (p < 0 || p >= static_cast<int>(list_.size()) || !dev_) return base::fail("endpoint");
  auto text = UAPI(withEntrance(base_, list_[p]));
  if (!text) return text.err;
  if (auto err = dev_->set(*text)) return err;
  peer_ = firstPeer(*dev_);
  live_ = p;
  return {};
}

std::optional<int64_t> Engine::handshakeLocked() {
  if (!dev_) return std::nullopt;
  auto text = dev_->get();
  if (!text.ok()) return std::nullopt;
  return lastHandshakeOf(*text);
}

std::optional<int64_t> Engine::handshakeUnix() {
  std::lock_guard<std::mutex> g(mu_);
  return handshakeLocked();
}

base::Error Engine::waitNewer(milliseconds timeout, int64_t after) {
  auto& clk = clock();
  auto deadline = clk.now() + timeout;
  std::unique_lock<std::mutex> lk(mu_);
  for (auto now = clk.now(); now < deadline; now = clk.now()) {
    if (done_) return base::fail("closed");
    auto t = handshakeLocked();
    if (t && *t > after && now - WallTime(seconds(*t)) < kFresh) return {};
    auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
    clk.waitFor(lk, cv_, std::min(kPoll, left), [this] { return done_; });
  }
  if (done_) return base::fail("closed");
  return base::fail("handshake");
}

base::Error Engine::WaitHandshake(milliseconds timeout) {
  auto err = waitNewer(timeout, 0);
  logLine(err ? "hs.fail" : "hs.ok");
  return err;
}

void Engine::releaseHandshakeLimit() { dev_->allowImmediateInitiation(*peer_); }


base::Result<std::shared_ptr<Engine>> Engine::Start(std::unique_ptr<os::TunDevice> tun, const Profile& p,
                                                    EngineDeps deps) {
  auto list = entrances(p);
  if (list.empty()) {
    base::ignore(tun->close(), "teardown");
    return base::fail("endpoint");
  }
  auto first = UAPI(withEntrance(p, list[0]));
  if (!first) {
    base::ignore(tun->close(), "teardown");
    return first.err;
  }

  auto e = std::make_shared<Engine>(Tag{}, p, list);
  std::weak_ptr<Engine> weak = e;
  auto steered = deps.wrap(std::move(tun), p, [weak](std::vector<uint8_t> body) {
    if (auto self = weak.lock()) self->applyPush(body);
  });
  auto dev = deps.createDevice(std::move(steered));
  if (!dev.ok()) return dev.err;  // the factory closed the device it was given
  {
    std::lock_guard<std::mutex> g(e->mu_);
    e->dev_ = std::move(dev.value);
    e->peer_ = firstPeer(*e->dev_);
    base::Error err = e->dev_->set(*first);
    if (!err) err = e->dev_->up();
    if (err) {
      e->dev_->close();
      e->dev_.reset();
      e->done_ = true;
      return err;
    }
    e->peer_ = firstPeer(*e->dev_);
  }

  for (size_t i = 0; i < list.size(); ++i) {
    std::string endpoint;
    if (i > 0) {
      base::Error err;
      {
        std::lock_guard<std::mutex> g(e->mu_);
        err = e->use(static_cast<int>(i));
        if (!err) endpoint = e->list_[i].Endpoint;
      }
      if (err) {
        logf("tun.next err=%v", err);
        continue;
      }
      logf("tun.next endpoint=%s", endpoint);
    } else {
      endpoint = list[0].Endpoint;
    }
    if (e->WaitHandshake(kHandshakeWait)) continue;
    logf("tun.ready endpoint=%s", endpoint);
    {
      std::lock_guard<std::mutex> g(e->mu_);
      e->index_ = e->live_ = static_cast<int>(i);
    }
    e->onEndpoint(endpoint);
    episode().alive();
    e->startWatch(kRound);
    flushInBackground();
    return e;
  }

  if (e->diagnose() == kWhitelist) {
    milliseconds pause;
    {
      std::lock_guard<std::mutex> g(e->mu_);
      e->waiting_ = true;
      e->pace_ = 0;
      pause = e->pauseLocked();
    }
    e->startWatch(pause);
    return e;
  }
  e->Close();
  return base::fail("handshake");
}

void Engine::startWatch(milliseconds first) {
  auto self = shared_from_this();
  std::thread([self, first] { self->watch(first); }).detach();
}

void Engine::watch(milliseconds delay) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(mu_);
      clock().waitFor(lk, cv_, delay, [this] { return done_ || wake_; });
      if (done_) return;
      wake_ = false;
    }
    delay = round();
  }
}

milliseconds Engine::round() {
  auto now = clock().now();
  if (lastFlush_ == WallTime{} || now - lastFlush_ > kFlushSpacing) {
    lastFlush_ = now;
    flushInBackground();
  }
  bool w, justUp = false;
  int64_t before = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    w = waiting_;
    if (w && down_ && dev_) {
      // The handshake that up starts may complete before the proof looks: it counts.
      before = handshakeLocked().value_or(0);
      (void)dev_->up();
      down_ = false;
      justUp = true;
    }
  }
  if (proveOrShift(justUp, before)) {
    {
      std::lock_guard<std::mutex> g(mu_);
      waiting_ = false;
      fails_ = 0;
      pace_ = 0;
    }
    if (w) {
      logLine("net.whitelist.end");
      flushInBackground();
    }
    episode().alive();
    return kRound;
  }
  bool need;
  {
    std::lock_guard<std::mutex> g(mu_);
    ++fails_;
    need = w || (fails_ >= kFailsBeforeCheck && clock().now() - lastChk_ > kCheckAge);
  }
  if (!need) return kRound;
  auto verdict = diagnose();
  std::lock_guard<std::mutex> g(mu_);
  if (verdict == kWhitelist) {
    if (!waiting_) {
      waiting_ = true;
      pace_ = 0;
    }
    return pauseLocked();
  }
  waiting_ = false;
  return kRound;
}

bool Engine::proveOrShift(bool justUp, int64_t before) {
  int l;
  int64_t b;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!dev_ || busy_) return true;
    busy_ = true;
    l = live_;
    b = justUp ? before : handshakeLocked().value_or(0);
    // Bringing the device up has just started the peer's handshake: a second initiation right
    // behind it would be taken by the server as a flood and dropped, failing the proof. Then the
    // engine's own 5 s spacing decides whether another one goes out.
    if (peer_) {
      if (!justUp) releaseHandshakeLimit();
      dev_->sendHandshakeInitiation(*peer_, false);
    }
  }
  struct Release {
    Engine* e;
    ~Release() {
      std::lock_guard<std::mutex> g(e->mu_);
      e->busy_ = false;
    }
  } release{this};

  if (!waitNewer(kHandshakeWait, b)) {
    std::lock_guard<std::mutex> g(mu_);
    index_ = live_;
    return true;
  }
  for (int k = 1;; ++k) {
    int p;
    std::string endpoint;
    base::Error err;
    {
      std::lock_guard<std::mutex> g(mu_);
      int n = static_cast<int>(list_.size());
      if (k >= n) break;
      if (!dev_) return true;
      p = (l + k) % n;
      err = use(p);
      if (!err) endpoint = list_[p].Endpoint;
    }
    if (err) {
      logf("tun.next err=%v", err);
      continue;
    }
    logf("tun.next endpoint=%s", endpoint);
    if (auto werr = waitNewer(kHandshakeWait, b)) {
      if (werr.is("closed")) return true;
      continue;
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      index_ = p;
    }
    onEndpoint(endpoint);
    logf("tun.ready endpoint=%s", endpoint);
    return true;
  }
  std::lock_guard<std::mutex> g(mu_);
  if (!dev_) return true;
  if (index_ != live_) (void)use(index_);
  return false;
}

Verdict Engine::diagnose() {
  auto netKind = hooks().NetKind;
  std::string kind = netKind ? netKind() : std::string();
  if (auto v = recentVerdict(kind)) {
    logf("net.check skipped verdict=%s", *v);
    episode().failed(*v);
    lastChk_ = clock().now();
    return *v;
  }
  auto r = Check();
  rememberVerdict(r.reach.Kind, r.verdict);
  episode().failed(r.verdict);
  lastChk_ = clock().now();
  if (r.verdict != kNoNet) {
    startTask([r] {
      recordNetlog(r.verdict, r.reach.Kind, r.reach.Allowed, r.reach.Control);
      if (r.verdict == kWhitelist) FlushNetlog();
    });
  }
  return r.verdict;
}

milliseconds Engine::pauseLocked() {
  int n = pace_++;
  milliseconds pause = n == 0 ? seconds(5) : n == 1 ? seconds(15) : seconds(30);
  logf("net.whitelist attempt=%d pause=%ds", pace_, std::chrono::duration_cast<seconds>(pause).count());
  if (dev_ && !down_) {
    (void)dev_->down();
    down_ = true;
  }
  return pause;
}

void Engine::Rejoin() {
  std::lock_guard<std::mutex> g(mu_);
  if (!dev_) return;
  if (waiting_) {
    pace_ = 0;
    logLine("net.rejoin whitelist reset");
    wake_ = true;
    cv_.notify_all();
    return;
  }
  if (auto err = dev_->bindUpdate()) logf("net.bind err=%v", err);
  if (peer_) {
    releaseHandshakeLimit();
    dev_->sendHandshakeInitiation(*peer_, false);
  }
  logLine("net.rejoin");
}

void Engine::Close() {
  std::unique_ptr<wg::Device> dev;
  {
    std::lock_guard<std::mutex> g(mu_);
    done_ = true;
    cv_.notify_all();
    dev = std::move(dev_);
    peer_.reset();
    waiting_ = false;
  }
  episode().stopped();
  if (dev) {
    logLine("tun.stop");
    dev->close();
  }
}

void Engine::applyPush(std::span<const uint8_t> body) {
  auto doc = gateFromPush(body);
  if (!doc.ok()) return;
  auto fresh = entrancesOf(doc->entries);
  if (fresh.empty()) return;

  std::string noted;
  std::string endpoint;
  base::Error err;
  bool switched = false;
  Profile saved;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!dev_ || doc->sum == pushSum_) return;
    if (live_ >= 0 && live_ < static_cast<int>(list_.size())) noted = list_[live_].Endpoint;
    list_ = fresh;
    pushSum_ = doc->sum;
    base_.Entrances = fresh;
    base_ = withEntrance(base_, fresh[0]);
    base_.ShowSubscribe = false;
    int found = -1;
    for (size_t i = 0; i < fresh.size(); ++i) {
      if (fresh[i].Endpoint == noted) {
        found = static_cast<int>(i);
        break;
      }
    }
    if (found < 0) {
      switched = true;
      index_ = live_ = 0;
      err = use(0);
      endpoint = fresh[0].Endpoint;
    } else {
      index_ = live_ = found;
    }
    saved = base_;
  }
  if (switched && err) {
    logf("push.use err=%v", err);
    return;
  }
  const auto& dir = hooks().StateDir;
  if (!dir.empty() && !saveProfile(dir, saved)) {
    if (auto told = hooks().OnProfileSaved) told();
  }
  if (switched) {
    onEndpoint(endpoint);
    logf("push.ready endpoint=%s", endpoint);
  } else {
    logf("push.keep endpoint=%s", noted);
  }
}

Engine::State Engine::state() {
  std::lock_guard<std::mutex> g(mu_);
  State s;
  s.list = list_;
  s.index = index_;
  s.live = live_;
  s.waiting = waiting_;
  s.down = down_;
  s.fails = fails_;
  s.pace = pace_;
  s.closed = done_;
  s.base = base_;
  return s;
}

}  // namespace client
