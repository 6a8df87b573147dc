// Device lifecycle, configuration and the timer thread.
#include <algorithm>
#include <cstring>

#include "base/encoding.h"
#include "os/thread.h"
#include "wg/device_impl.h"
#include "wg/ip.h"

namespace wg {

DeviceImpl::DeviceImpl(std::unique_ptr<os::TunDevice> t, std::unique_ptr<os::UdpBind> b, Logger l,
                       const DeviceOptions& opt)
    : clock(opt.clock ? *opt.clock : systemClock()),
      batches(192),
      tun(std::move(t)),
      bind(std::move(b)),
      log(l ? std::move(l) : Logger([](std::string_view) {})),
      crypto(192),
      hsItems_(opt.handshakeQueue),
      underLoadThreshold_(opt.underLoadThreshold) {
  if (auto m = tun->mtu(); m.ok() && m.value > 0) mtu = m.value;
  updateBufferSize();
  int workers = opt.workers;
  // Few workers: the readers seal what they read until they fall behind, and a hand-off to a
  // worker that is still awake costs no wake-up. On 15 cores two or three workers gave both
  // less CPU per byte and more throughput than eight.
  if (workers <= 0) workers = static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 4, 2u, 4u));
  for (int i = 0; i < workers; ++i)
    threads_.emplace_back([this] {
      os::nameThisThread("wg-crypto");
      workerLoop();
    });
  threads_.emplace_back([this] {
    os::nameThisThread("wg-handshake");
    handshakeLoop();
  });
  threads_.emplace_back([this] {
    os::nameThisThread("wg-timers");
    timerLoop();
  });
  threads_.emplace_back([this] {
    os::nameThisThread("wg-tun-events");
    while (auto e = tun->nextEvent()) {
      if (*e == os::TunEvent::MTUUpdate)
        if (auto m = tun->mtu(); m.ok() && m.value > 0) {
          mtu = m.value;
          std::shared_lock lk(cfgMu);
          updateBufferSize();
        }
    }
  });
  tunThread_ = std::thread([this] {
    os::nameThisThread("wg-tun-read");
    tunLoop();
  });
}

DeviceImpl::~DeviceImpl() { close(); }

uint32_t DeviceImpl::newIndex(const std::shared_ptr<PeerImpl>& peer) {
  std::unique_lock lk(indexMu);
  while (true) {
    uint32_t i = 0;
    crypto::randomBytes({reinterpret_cast<uint8_t*>(&i), 4});
    if (i && indices.emplace(i, IndexEntry{peer, nullptr}).second) return i;
  }
}

void DeviceImpl::setIndexKeypair(uint32_t index, const std::shared_ptr<Keypair>& kp) {
  std::unique_lock lk(indexMu);
  auto it = indices.find(index);
  if (it != indices.end()) it->second.keypair = kp;
}

void DeviceImpl::dropIndex(uint32_t index) {
  std::unique_lock lk(indexMu);
  indices.erase(index);
}

void DeviceImpl::kickTimers(Nanos deadline) {
  {
    std::lock_guard lk(timerMu_);
    // Every packet moves some peer's timers; most moves are later than the thread's wake-up,
    // and waking it for them cost a futex call per batch.
    if (deadline >= timerWake_) return;
    ++timerGen_;
  }
  timerCv_.notify_one();
}

void DeviceImpl::timerLoop() {
  std::vector<std::shared_ptr<PeerImpl>> list;
  while (!closed_) {
    uint64_t gen;
    {
      std::lock_guard lk(timerMu_);
      gen = timerGen_;
      timerWake_ = Nanos::max();  // deadlines that move while it scans must wake it again
    }
    {
      std::shared_lock lk(cfgMu);
      list = peers;
    }
    Nanos now = clock.now();
    Nanos next = PeerTimers::kOff;
    for (auto& p : list) {
      unsigned actions;
      {
        std::lock_guard lk(p->timersMu);
        actions = p->timers.expire(now);
      }
      if (actions & kZeroKeys) p->zeroKeys();
      if (actions & kGiveUp) p->dropStaged();
      if (actions & kRetryInitiation) p->sendInitiation(true);
      if (actions & kNewHandshake) p->sendInitiation(false);
      if (actions & kSendKeepalive) p->sendKeepalive();
      std::lock_guard lk(p->timersMu);
      next = std::min(next, p->timers.nextDeadline());
    }
    list.clear();
    std::unique_lock lk(timerMu_);
    if (closed_) break;
    if (timerGen_ == gen) {
      timerWake_ = next;
      if (next == PeerTimers::kOff)
        timerCv_.wait(lk);
      else
        clock.waitUntil(timerCv_, lk, next);
      timerWake_ = Nanos::max();
    }
  }
}

base::Error DeviceImpl::set(std::string_view text) {
  auto parsed = parseConfig(text);
  if (!parsed.ok()) return parsed.err;
  ConfigChange& c = parsed.value;
  std::vector<std::shared_ptr<PeerImpl>> started;
  {
    std::lock_guard st(stateMu_);
    if (closed_) return base::fail("closed");
    std::unique_lock lk(cfgMu);
    Obfuscation o = obf;
    uint32_t* fields[9] = {&o.jc, &o.jmin, &o.jmax, &o.s1, &o.s2, &o.h[0], &o.h[1], &o.h[2], &o.h[3]};
    for (int i = 0; i < 9; ++i)
      if (c.obfuscation[i]) *fields[i] = *c.obfuscation[i];
    if (auto err = o.validate()) return err;
    // The socket mark and reopening on a new port are the steps that can fail after the checks;
    // they go first so that a failure changes nothing. The bind keeps the mark for its later
    // opens (up, bind update, a new port).
    const uint32_t oldMark = fwmark_;
    const bool markChanged = c.fwmark && *c.fwmark != fwmark_;
    if (markChanged)
      if (auto err = bind->setMark(*c.fwmark)) return err;
    if (c.listenPort && *c.listenPort != listenPort_ && up_) {
      std::unique_lock bl(bindMu_);
      base::ignore(bind->close(), "teardown");
      auto port = bind->open(*c.listenPort);
      bool ok = port.ok();
      if (!ok) port = bind->open(boundPort_);
      if (port.ok()) boundPort_ = port.value;
      ++bindGen_;
      stateCv_.notify_all();
      if (!ok) {
        if (markChanged) base::ignore(bind->setMark(oldMark), "rollback");
        return base::fail("in use");
      }
    }
    obf = o;
    applyLocked(c, started);
  }
  for (auto& p : started) p->sendKeepalive();
  return {};
}

void DeviceImpl::applyLocked(ConfigChange& c, std::vector<std::shared_ptr<PeerImpl>>& started) {
  if (c.listenPort) listenPort_ = *c.listenPort;
  if (c.fwmark) fwmark_ = *c.fwmark;
  obfHeaderTransport_ = obf.header(MessageKind::Transport);
  updateBufferSize();

  if (c.privateKey) {
    noise::Identity id;
    id.privateKey = *c.privateKey;
    bool zero = std::all_of(id.privateKey.begin(), id.privateKey.end(), [](uint8_t b) { return b == 0; });
    if (!zero) {
      crypto::clampScalar(id.privateKey.data());
      crypto::x25519Base(id.publicKey.data(), id.privateKey.data());
      id.set = true;
    }
    bool changed = id.set != identity.set || id.privateKey != identity.privateKey;
    identity = id;
    crypto::wipe(id.privateKey.data(), 32);
    if (changed) {
      cookieChecker.setPublicKey(identity.publicKey);
      if (identity.set) {
        auto self = peersByKey.find(identity.publicKey);
        if (self != peersByKey.end()) removePeerLocked(self->second);
      }
      for (auto& p : peers) {
        {
          std::lock_guard lk(p->hsMu);
          p->hs.precompute(identity);
        }
        p->zeroKeys();
      }
    }
  }

  if (c.replacePeers)
    while (!peers.empty()) removePeerLocked(peers.back());

  for (auto& pc : c.peers) {
    auto it = peersByKey.find(pc.publicKey);
    std::shared_ptr<PeerImpl> p = it == peersByKey.end() ? nullptr : it->second;
    if (pc.remove) {
      if (p) removePeerLocked(p);
      continue;
    }
    if (!p) {
      if (pc.updateOnly) continue;
      if (identity.set && pc.publicKey == identity.publicKey) continue;  // our own key is no peer
      p = std::make_shared<PeerImpl>(*this, pc.publicKey);
      {
        std::lock_guard lk(p->hsMu);
        p->hs.precompute(identity);
      }
      peers.push_back(p);
      peersByKey[pc.publicKey] = p;
    }
    if (pc.presharedKey) {
      std::lock_guard lk(p->hsMu);
      p->hs.presharedKey = *pc.presharedKey;
    }
    if (pc.endpoint) p->setEndpoint(*pc.endpoint);
    if (pc.replaceAllowedIps) allowedIps.removeOwner(p.get());
    for (auto& prefix : pc.allowedIps) allowedIps.insert(prefix, p.get());
    if (pc.persistentKeepalive) {
      bool turnedOn = !p->persistentKeepalive && *pc.persistentKeepalive;
      p->persistentKeepalive = *pc.persistentKeepalive;
      Nanos now = clock.now();
      p->withTimers([&](PeerTimers& t) { t.setPersistentKeepalive(now, p->persistentKeepalive); });
      if (turnedOn && up_) started.push_back(p);
    }
  }
}

void DeviceImpl::removePeerLocked(std::shared_ptr<PeerImpl> p) {  // by value: callers pass references into peers and peersByKey, which this erases
  p->removed = true;
  allowedIps.removeOwner(p.get());
  peersByKey.erase(p->publicKey);
  peers.erase(std::remove(peers.begin(), peers.end(), p), peers.end());
  p->stop();
}

base::Result<std::string> DeviceImpl::get() {
  std::string out;
  auto line = [&](const char* key, const std::string& value) {
    out += key;
    out += '=';
    out += value;
    out += '\n';
  };
  std::lock_guard st(stateMu_);
  if (closed_) return base::fail("closed");
  std::shared_lock lk(cfgMu);
  if (identity.set) line("private_key", base::hexEncode(identity.privateKey));
  line("listen_port", std::to_string(up_ ? boundPort_ : listenPort_));
  if (fwmark_) line("fwmark", std::to_string(fwmark_));
  // Plain devices leave the obfuscation keys out, which keeps the text readable by standard tools.
  if (!obf.plain()) {
    const char* names[9] = {"jc", "jmin", "jmax", "s1", "s2", "h1", "h2", "h3", "h4"};
    const uint32_t values[9] = {obf.jc, obf.jmin, obf.jmax, obf.s1, obf.s2, obf.h[0], obf.h[1], obf.h[2], obf.h[3]};
    for (int i = 0; i < 9; ++i) line(names[i], std::to_string(values[i]));
  }
  for (auto& p : peers) {
    line("public_key", base::hexEncode(p->publicKey));
    {
      std::lock_guard hl(p->hsMu);
      line("preshared_key", base::hexEncode(p->hs.presharedKey));
    }
    line("protocol_version", "1");
    os::Endpoint ep;
    if (p->getEndpoint(ep)) line("endpoint", formatEndpoint(ep));
    int64_t t = p->lastHandshakeUnixNanos.load();
    line("last_handshake_time_sec", std::to_string(t / 1'000'000'000));
    line("last_handshake_time_nsec", std::to_string(t % 1'000'000'000));
    line("tx_bytes", std::to_string(p->txBytes.load()));
    line("rx_bytes", std::to_string(p->rxBytes.load()));
    line("persistent_keepalive_interval", std::to_string(p->persistentKeepalive));
    allowedIps.forEach(p.get(), [&](const Prefix& pr) { line("allowed_ip", formatPrefix(pr)); });
  }
  return out;
}

uint16_t DeviceImpl::listenPort() {
  std::lock_guard st(stateMu_);
  return up_ ? boundPort_ : listenPort_;
}

base::Error DeviceImpl::up() {
  std::vector<std::shared_ptr<PeerImpl>> list;
  {
    std::lock_guard st(stateMu_);
    if (closed_) return base::fail("closed");
    if (up_) return {};
    {
      std::unique_lock bl(bindMu_);
      auto port = bind->open(listenPort_);
      if (!port.ok())
        return base::fail(port.err.message().find("in use") != std::string::npos ? "in use" : "io");
      boundPort_ = port.value;
    }
    ++bindGen_;
    up_ = true;
    receiver_ = std::thread([this] {
      os::nameThisThread("wg-udp-read");
      receiveLoop();
    });
    std::shared_lock lk(cfgMu);
    list = peers;
  }
  Nanos now = clock.now();
  for (auto& p : list) {
    {
      // A restarted peer may initiate at once, whatever it sent before going down.
      std::lock_guard lk(p->hsMu);
      p->lastInitiationSent = now - kRekeyTimeout - seconds(1);
    }
    p->withTimers([&](PeerTimers& t) { t.setPersistentKeepalive(now, p->persistentKeepalive); });
    if (p->persistentKeepalive) p->sendKeepalive();
  }
  return {};
}

base::Error DeviceImpl::down() {
  std::thread rx;
  std::vector<std::shared_ptr<PeerImpl>> list;
  {
    std::lock_guard st(stateMu_);
    if (!up_) return {};
    {
      std::unique_lock bl(bindMu_);
      up_ = false;
      base::ignore(bind->close(), "teardown");  // unblocks the receiver
    }
    stateCv_.notify_all();
    rx = std::move(receiver_);
    std::shared_lock lk(cfgMu);
    list = peers;
  }
  if (rx.joinable()) rx.join();
  for (auto& p : list) p->stop();
  return {};
}

void DeviceImpl::close() {
  if (closed_.exchange(true)) return;
  base::ignore(down(), "teardown");  // closed_ already refuses set, get and up
  base::ignore(tun->close(), "teardown");
  if (tunThread_.joinable()) tunThread_.join();
  crypto.close();
  {
    std::lock_guard lk(hsQueueMu_);
  }
  hsQueueCv_.notify_all();
  kickTimers();
  for (auto& t : threads_) t.join();
  threads_.clear();
  std::vector<std::shared_ptr<PeerImpl>> list;
  {
    std::unique_lock lk(cfgMu);
    list = std::move(peers);
    peersByKey.clear();
    allowedIps.clear();
    crypto::wipe(identity.privateKey.data(), 32);
  }
  for (auto& p : list) {
    p->removed = true;
    p->stop();
  }
  std::unique_lock lk(indexMu);
  indices.clear();
}

base::Error DeviceImpl::bindUpdate() {
  std::lock_guard st(stateMu_);
  if (closed_) return base::fail("closed");
  if (!up_) return {};
  std::unique_lock bl(bindMu_);
  base::ignore(bind->close(), "teardown");
  auto port = bind->open(boundPort_);
  ++bindGen_;
  stateCv_.notify_all();
  if (!port.ok()) {
    port = bind->open(0);
    if (!port.ok()) return base::fail("io");
  }
  boundPort_ = port.value;
  return {};
}

std::shared_ptr<Peer> DeviceImpl::lookupPeer(const std::array<uint8_t, 32>& key) {
  std::shared_lock lk(cfgMu);
  auto it = peersByKey.find(key);
  if (it == peersByKey.end()) return nullptr;
  return it->second;
}

void DeviceImpl::sendHandshakeInitiation(Peer& peer, bool isRetry) {
  auto& p = static_cast<PeerImpl&>(peer);
  if (&p.dev != this) return;
  p.sendInitiation(isRetry);
}

void DeviceImpl::allowImmediateInitiation(Peer& peer) {
  auto& p = static_cast<PeerImpl&>(peer);
  if (&p.dev != this) return;
  std::lock_guard lk(p.hsMu);
  p.lastInitiationSent = clock.now() - seconds(6);
}

std::unique_ptr<Device> createDeviceWith(std::unique_ptr<os::TunDevice> tun, std::unique_ptr<os::UdpBind> bind,
                                         Logger errorLog, const DeviceOptions& opt) {
  return std::make_unique<DeviceImpl>(std::move(tun), std::move(bind), std::move(errorLog), opt);
}

std::unique_ptr<Device> createDevice(std::unique_ptr<os::TunDevice> tun, std::unique_ptr<os::UdpBind> bind,
                                     Logger errorLog) {
  return createDeviceWith(std::move(tun), std::move(bind), std::move(errorLog), DeviceOptions{});
}

}  // namespace wg
