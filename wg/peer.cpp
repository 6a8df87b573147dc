#include <cstring>

#include "wg/device_impl.h"

namespace wg {

Keypair::~Keypair() {
  crypto::wipe(send.data(), send.size());
  crypto::wipe(receive.data(), receive.size());
}

Batch::Batch() = default;

Batch::~Batch() {
  for (auto* b : bufs) delete[] b;
}

void Batch::reset() {
  peer.reset();
  keypair.reset();
  count = 0;
  done = false;
  backlog = false;
}

void Batch::ensure(int n, size_t cap, int from) {
  for (int i = from; i < n; ++i) {
    if (caps[i] >= cap) continue;
    delete[] bufs[i];
    bufs[i] = new uint8_t[cap];
    caps[i] = cap;
  }
}

void Batch::swapSlot(int i, Batch& other, int j) {
  std::swap(bufs[i], other.bufs[j]);
  std::swap(caps[i], other.caps[j]);
  std::swap(sizes[i], other.sizes[j]);
  std::swap(counters[i], other.counters[j]);
  std::swap(from[i], other.from[j]);
}

PeerImpl::PeerImpl(DeviceImpl& d, const crypto::Key& key) : dev(d), publicKey(key) {
  hs.remoteStatic = key;
  cookies.setPeerKey(key);
}

PeerImpl::~PeerImpl() {
  std::lock_guard lk(hsMu);
  hs.clearSession();
  crypto::wipe(hs.presharedKey.data(), 32);
  crypto::wipe(hs.staticStatic.data(), 32);
}

void PeerImpl::setEndpoint(const os::Endpoint& e) {
  std::lock_guard lk(endpointMu);
  endpoint = e;
  hasEndpoint = true;
}

bool PeerImpl::getEndpoint(os::Endpoint& e) {
  std::lock_guard lk(endpointMu);
  e = endpoint;
  return hasEndpoint;
}

void PeerImpl::sendBatch(Batch* b) {
  b->dir = Batch::Dir::Out;
  if (removed || !dev.isUp()) {
    dev.releaseBatch(b);
    return;
  }
  Nanos now = dev.clock.now();
  std::shared_ptr<Keypair> kp;
  {
    std::lock_guard lk(kpMu);
    kp = current;
  }
  bool usable = kp && now - kp->born < kRejectAfterTime &&
                kp->sendCounter.load(std::memory_order_relaxed) + b->count < kRejectAfterMessages;
  if (!usable) {
    {
      std::lock_guard lk(stagedMu);
      if (staged.size() == staged.capacity()) {
        dev.stats_.droppedQueue += staged.front()->count;
        dev.releaseBatch(staged.pop());
      }
      staged.push(b);
    }
    sendInitiation(false);
    return;
  }
  b->peer = shared_from_this();
  b->keypair = kp;
  {
    std::lock_guard lk(outQ.mu);
    if (outQ.ring.size() == outQ.ring.capacity()) {
      dev.stats_.droppedQueue += b->count;
      b->peer.reset();
      dev.releaseBatch(b);
      return;
    }
    uint64_t base = kp->sendCounter.fetch_add(b->count, std::memory_order_relaxed);
    for (int i = 0; i < b->count; ++i) b->counters[i] = base + i;
    outQ.ring.push(b);
  }
  dev.dispatch(b);
  if (kp->initiator && (now - kp->born >= kRekeyAfterTime ||
                        kp->sendCounter.load(std::memory_order_relaxed) >= kRekeyAfterMessages))
    sendInitiation(false);
}

void PeerImpl::sendKeepalive() {
  Batch* b = dev.acquireBatch(1);
  if (!b) return;
  b->count = 1;
  b->sizes[0] = 0;
  sendBatch(b);
}

void PeerImpl::flushStaged() {
  Ring<Batch> out(16);
  {
    std::lock_guard lk(stagedMu);
    while (Batch* b = staged.pop()) out.push(b);
  }
  while (Batch* b = out.pop()) sendBatch(b);
}

void PeerImpl::dropStaged() {
  std::lock_guard lk(stagedMu);
  while (Batch* b = staged.pop()) dev.releaseBatch(b);
}

void PeerImpl::zeroKeys() {
  std::shared_ptr<Keypair> old[3];
  {
    std::lock_guard lk(kpMu);
    old[0] = std::move(previous);
    old[1] = std::move(current);
    old[2] = std::move(next);
  }
  for (auto& k : old)
    if (k) dev.dropIndex(k->localIndex);
  std::lock_guard lk(hsMu);
  if (hs.state != noise::State::Zeroed) dev.dropIndex(hs.localIndex);
  hs.clearSession();
}

void PeerImpl::stop() {
  withTimers([](PeerTimers& t) { t.stop(); });
  dropStaged();
  zeroKeys();
}

void PeerImpl::installKeypair(const noise::SessionKeys& keys) {
  auto kp = std::make_shared<Keypair>();
  kp->send = keys.send;
  kp->receive = keys.receive;
  kp->localIndex = keys.localIndex;
  kp->remoteIndex = keys.remoteIndex;
  kp->initiator = keys.initiator;
  kp->born = dev.clock.now();
  dev.setIndexKeypair(kp->localIndex, kp);
  std::shared_ptr<Keypair> drop1, drop2;
  {
    std::lock_guard lk(kpMu);
    if (keys.initiator) {
      // An unconfirmed next is worth keeping as previous: the peer may still use it.
      drop1 = std::move(previous);
      if (next) {
        previous = std::move(next);
        drop2 = std::move(current);
      } else {
        previous = std::move(current);
      }
      current = kp;
    } else {
      drop1 = std::move(next);
      drop2 = std::move(previous);
      next = kp;
    }
  }
  if (drop1) dev.dropIndex(drop1->localIndex);
  if (drop2) dev.dropIndex(drop2->localIndex);
  lastMinuteHandshakeSent = false;
}

void PeerImpl::onFirstUse(const std::shared_ptr<Keypair>& kp) {
  std::shared_ptr<Keypair> drop;
  {
    std::lock_guard lk(kpMu);
    if (kp != next) return;
    drop = std::move(previous);
    previous = std::move(current);
    current = std::move(next);
  }
  if (drop) dev.dropIndex(drop->localIndex);
  lastHandshakeUnixNanos = dev.clock.unixNanos();
  dev.stats_.handshakesCompleted++;
  withTimers([](PeerTimers& t) { t.handshakeComplete(); });
  flushStaged();
}

void PeerImpl::complete(Batch* b) {
  auto keep = shared_from_this();
  OrderQueue& q = b->dir == Batch::Dir::Out ? outQ : inQ;
  std::unique_lock lk(q.mu);
  b->done = true;
  if (q.draining) return;
  q.draining = true;
  while (Batch* f = q.ring.front()) {
    if (!f->done) break;
    q.ring.pop();
    lk.unlock();
    if (f->dir == Batch::Dir::Out) {
      transmit(f);
    } else {
      deliver(f);
      dev.stats_.handled += f->count;
    }
    dev.releaseBatch(f);
    lk.lock();
  }
  q.draining = false;
}

void PeerImpl::transmit(Batch* b) {
  if (removed || !dev.isUp()) return;
  os::Endpoint ep;
  if (!getEndpoint(ep)) return;
  std::span<const uint8_t> spans[kMaxBatch];
  int n = 0;
  bool data = false;
  uint64_t bytes = 0;
  for (int i = 0; i < b->count; ++i) {
    if (!b->ok[i]) continue;
    spans[n++] = {b->bufs[i], b->sizes[i]};
    bytes += b->sizes[i];
    data |= b->sizes[i] > kTransportMinSize;
  }
  if (!n) return;
  // Marked before the datagrams leave: once they are out, the reply can be handled on another
  // thread before this one goes on, and a late mark would cancel the keepalive that reply armed.
  Nanos now = dev.clock.now();
  withTimers([&](PeerTimers& t) { t.sent(now, data); });
  dev.sendDatagrams({spans, static_cast<size_t>(n)}, ep);
  txBytes += bytes;
}

}  // namespace wg
