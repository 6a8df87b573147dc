// Handshake messages: sending initiations (with junk and padding), and the handshake thread that
// answers initiations, completes our own, takes cookies, and under load moves to cookies and
// to a per-address budget.
#include <cstring>
#include <random>

#include "wg/device_impl.h"

namespace wg {
namespace {

uint64_t random64() {
  uint64_t v = 0;
  crypto::randomBytes({reinterpret_cast<uint8_t*>(&v), sizeof v});
  return v;
}

}  // namespace

void PeerImpl::sendInitiation(bool isRetry) {
  if (removed || !dev.isUp()) return;
  if (!isRetry) withTimers([](PeerTimers& t) { t.resetAttempts(); });
  noise::Identity id;
  Obfuscation o;
  {
    std::shared_lock lk(dev.cfgMu);
    id = dev.identity;
    o = dev.obf;
  }
  os::Endpoint ep;
  if (!getEndpoint(ep)) return;
  Nanos now = dev.clock.now();
  std::vector<uint8_t> wire(o.initiationSize());
  uint8_t* msg = wire.data() + o.s1;
  {
    std::lock_guard lk(hsMu);
    if (now - lastInitiationSent < kRekeyTimeout) return;
    uint8_t ts[12];
    noise::tai64n(ts, dev.clock.unixNanos());
    if (hs.state != noise::State::Zeroed) dev.dropIndex(hs.localIndex);
    uint32_t index = dev.newIndex(shared_from_this());
    if (!noise::createInitiation(id, hs, o.header(MessageKind::Initiation), index, ts, msg)) {
      dev.dropIndex(index);
      return;
    }
    lastInitiationSent = now;
  }
  cookies.addMacs({msg, kInitiationSize}, now);
  if (o.s1) crypto::randomBytes({wire.data(), o.s1});

  // Junk first, each datagram on its own, then the initiation.
  std::vector<std::vector<uint8_t>> junk(o.jc);
  std::vector<std::span<const uint8_t>> spans;
  spans.reserve(o.jc + 1);
  for (auto& j : junk) {
    j.resize(junkSize(o, random64()));
    crypto::randomBytes(j);
    spans.emplace_back(j);
  }
  spans.emplace_back(wire);
  // Timers first, as for data: the response may be handled before sendDatagrams returns.
  Nanos jitter = Nanos(random64() % kRekeyTimeoutJitterMax.count());
  withTimers([&](PeerTimers& t) {
    t.handshakeInitiated(now, jitter);
    t.sent(now, false);
  });
  dev.sendDatagrams(spans, ep);
  dev.stats_.junkSent += o.jc;
  dev.stats_.initiationsSent++;
  txBytes += wire.size();
}

void DeviceImpl::queueHandshake(const Classified& c, std::span<const uint8_t> d, const os::Endpoint& from) {
  size_t size = c.kind == MessageKind::Initiation ? kInitiationSize
                : c.kind == MessageKind::Response ? kResponseSize
                                                  : kCookieReplySize;
  {
    std::lock_guard lk(hsQueueMu_);
    if (hsCount_ >= underLoadThreshold_) lastUnderLoad_ = clock.now().count();
    if (hsCount_ == hsItems_.size()) {
      stats_.droppedQueue++;
      stats_.handled++;
      return;
    }
    HandshakeItem& it = hsItems_[(hsHead_ + hsCount_++) % hsItems_.size()];
    it.kind = c.kind;
    std::memcpy(it.msg, d.data() + c.offset, size);
    it.size = size;
    it.wireSize = d.size();
    it.from = from;
  }
  hsQueueCv_.notify_one();
}

bool DeviceImpl::underLoad(Nanos now) { return now.count() - lastUnderLoad_.load() < Nanos(seconds(1)).count(); }

void DeviceImpl::handshakeLoop() {
  HandshakeItem item;
  while (true) {
    {
      std::unique_lock lk(hsQueueMu_);
      hsQueueCv_.wait(lk, [&] { return closed_ || hsCount_ > 0; });
      if (closed_) return;
      item = hsItems_[hsHead_];
      hsHead_ = (hsHead_ + 1) % hsItems_.size();
      --hsCount_;
    }
    if (up_) processHandshake(item);
    stats_.handled++;
  }
}

void DeviceImpl::sendCookieReply(const HandshakeItem& item, uint32_t senderIndex) {
  uint8_t reply[kCookieReplySize];
  uint32_t type;
  {
    std::shared_lock lk(cfgMu);
    type = obf.header(MessageKind::CookieReply);
  }
  cookieChecker.createReply(reply, type, {item.msg, item.size}, senderIndex, item.from, clock.now());
  std::span<const uint8_t> s[1] = {{reply, sizeof reply}};
  sendDatagrams(s, item.from);
  stats_.cookiesSent++;
}

void DeviceImpl::processHandshake(HandshakeItem& item) {
  Nanos now = clock.now();
  std::span<const uint8_t> msg(item.msg, item.size);

  if (item.kind == MessageKind::CookieReply) {
    std::shared_ptr<PeerImpl> peer;
    {
      std::shared_lock lk(indexMu);
      auto it = indices.find(loadLe32(item.msg + noise::cookie::kReceiver));
      if (it != indices.end()) peer = it->second.peer;
    }
    if (!peer || !peer->cookies.consumeReply(item.msg, now)) stats_.droppedAuth++;
    return;
  }

  if (!cookieChecker.checkMac1(msg)) {
    stats_.droppedAuth++;
    return;
  }
  if (underLoad(now)) {
    if (!cookieChecker.checkMac2(msg, item.from, now)) {
      uint32_t sender = loadLe32(item.msg + (item.kind == MessageKind::Initiation ? noise::init::kSender
                                                                                  : noise::resp::kSender));
      sendCookieReply(item, sender);
      return;
    }
    // A proven address still gets only its share of the handshake work.
    if (!limiter_.allow(item.from, now)) {
      stats_.droppedRateLimit++;
      return;
    }
  }

  noise::Identity id;
  Obfuscation o;
  {
    std::shared_lock lk(cfgMu);
    id = identity;
    o = obf;
  }

  if (item.kind == MessageKind::Initiation) {
    noise::InitiationScan scan;
    if (!noise::scanInitiation(id, item.msg, scan)) {
      stats_.droppedAuth++;
      return;
    }
    std::shared_ptr<PeerImpl> peer;
    {
      std::shared_lock lk(cfgMu);
      auto it = peersByKey.find(scan.remoteStatic);
      if (it != peersByKey.end()) peer = it->second;
    }
    if (!peer) {
      stats_.droppedAuth++;
      return;
    }
    std::vector<uint8_t> wire(o.responseSize());
    uint8_t* out = wire.data() + o.s2;
    noise::SessionKeys keys;
    {
      std::lock_guard lk(peer->hsMu);
      uint32_t pending = peer->hs.state != noise::State::Zeroed ? peer->hs.localIndex : 0;
      if (!noise::acceptInitiation(peer->hs, scan, item.msg, now)) {
        stats_.droppedAuth++;
        return;
      }
      if (pending) dropIndex(pending);
      uint32_t index = newIndex(peer);
      if (!noise::createResponse(peer->hs, o.header(MessageKind::Response), index, out) ||
          !noise::deriveKeys(peer->hs, keys)) {
        dropIndex(index);
        peer->hs.clearSession();
        return;
      }
      peer->installKeypair(keys);
    }
    crypto::wipe(keys.send.data(), 32);
    crypto::wipe(keys.receive.data(), 32);
    peer->setEndpoint(item.from);
    peer->rxBytes += item.wireSize;
    peer->cookies.addMacs({out, kResponseSize}, now);
    if (o.s2) crypto::randomBytes({wire.data(), o.s2});
    // Timers before the response leaves: the initiator's first data can arrive and arm the
    // keepalive before sendDatagrams returns.
    peer->withTimers([&](PeerTimers& t) {
      t.received(now, false);
      t.sessionDerived(now);
      t.sent(now, false);
    });
    std::span<const uint8_t> s[1] = {wire};
    sendDatagrams(s, item.from);
    peer->txBytes += wire.size();
    return;
  }

  // Response to our initiation.
  std::shared_ptr<PeerImpl> peer;
  {
    std::shared_lock lk(indexMu);
    auto it = indices.find(loadLe32(item.msg + noise::resp::kReceiver));
    if (it != indices.end() && !it->second.keypair) peer = it->second.peer;
  }
  if (!peer) {
    stats_.droppedAuth++;
    return;
  }
  noise::SessionKeys keys;
  {
    std::lock_guard lk(peer->hsMu);
    if (!noise::consumeResponse(id, peer->hs, item.msg) || !noise::deriveKeys(peer->hs, keys)) {
      stats_.droppedAuth++;
      return;
    }
    peer->installKeypair(keys);
  }
  crypto::wipe(keys.send.data(), 32);
  crypto::wipe(keys.receive.data(), 32);
  peer->setEndpoint(item.from);
  peer->rxBytes += item.wireSize;
  peer->lastHandshakeUnixNanos = clock.unixNanos();
  stats_.handshakesCompleted++;
  peer->withTimers([&](PeerTimers& t) {
    t.received(now, false);
    t.handshakeComplete();
    t.sessionDerived(now);
  });
  bool staged;
  {
    std::lock_guard lk(peer->stagedMu);
    staged = !peer->staged.empty();
  }
  if (staged)
    peer->flushStaged();
  else
    peer->sendKeepalive();
}

}  // namespace wg
