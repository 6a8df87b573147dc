// The packet loops: TUN reader, UDP receiver, crypto workers, and the inbound order stage.
#include <cstring>

#include "wg/device_impl.h"

namespace wg {
namespace {

// The destination (outbound) or source (inbound) address of an IP packet; false when it is not
// a well-formed IPv4 or IPv6 header. len gets the packet's own length (padding cut off).
bool ipAddress(const uint8_t* p, size_t size, bool source, const uint8_t*& addr, bool& v6, size_t& len) {
  if (size < 20) return false;
  int version = p[0] >> 4;
  if (version == 4) {
    len = size_t{p[2]} << 8 | p[3];
    addr = p + (source ? 12 : 16);
    v6 = false;
    return len >= 20 && len <= size;
  }
  if (version == 6 && size >= 40) {
    len = (size_t{p[4]} << 8 | p[5]) + 40;
    addr = p + (source ? 8 : 24);
    v6 = true;
    return len <= size;
  }
  return false;
}

}  // namespace

Batch* DeviceImpl::acquireBatch(int n) {
  Batch* b = batches.get();
  if (!b) {
    stats_.droppedQueue++;
    return nullptr;
  }
  b->reset();
  b->ensure(n, bufferSize());
  return b;
}

void DeviceImpl::releaseBatch(Batch* b) {
  if (b->whole) {
    wholes.put(b->whole);
    b->whole = nullptr;
  }
  b->reset();
  batches.put(b);
}

void DeviceImpl::updateBufferSize() {
  size_t need = std::max<size_t>(kMinBufferSize, static_cast<size_t>(mtu.load()) + kPacketOffset + kTailRoom);
  need = std::max({need, obf.initiationSize(), obf.responseSize()});
  bufferSize_ = (need + 63) & ~size_t{63};
}

void DeviceImpl::sendDatagrams(std::span<const std::span<const uint8_t>> bufs, const os::Endpoint& to) {
  std::shared_lock lk(bindMu_);
  if (!up_) return;
  base::ignore(bind->send(bufs, to), "lost");
}

void DeviceImpl::tunLoop() {
  if (size_t whole = tun->wholeSize()) return tunLoopWhole(whole);
  const int most = std::clamp(tun->batchSize(), 1, kMaxBatch);
  int n = std::min(most, kFirstReadBatch);
  std::span<uint8_t> spans[kMaxBatch];
  struct Group {
    PeerImpl* peer;
    Batch* batch;
  };
  std::vector<Group> groups;
  groups.reserve(kMaxBatch);
  while (!closed_) {
    Batch* r = acquireBatch(n);
    if (!r) {
      std::this_thread::sleep_for(milliseconds(1));
      continue;
    }
    size_t cap = bufferSize();
    for (int i = 0; i < n; ++i) spans[i] = {r->bufs[i], cap - kTailRoom};
    auto got = tun->read({spans, static_cast<size_t>(n)}, {r->sizes, static_cast<size_t>(n)}, kPacketOffset);
    if (!got.ok()) {
      releaseBatch(r);
      if (closed_) break;
      log("tun read: " + got.err.message());
      std::this_thread::sleep_for(milliseconds(10));
      continue;
    }
    if (!up_) {
      stats_.droppedDown += *got;
      releaseBatch(r);
      continue;
    }
    const bool full = *got == n;  // more is waiting: the batches go to the workers
    groups.clear();
    {
      std::shared_lock lk(cfgMu);
      for (int i = 0; i < *got; ++i) {
        const uint8_t* addr;
        bool v6;
        size_t len;
        PeerImpl* peer = nullptr;
        if (ipAddress(r->bufs[i] + kPacketOffset, r->sizes[i], false, addr, v6, len))
          peer = allowedIps.lookup(addr, v6);
        if (!peer) {
          stats_.droppedNoRoute++;
          continue;
        }
        Group* g = nullptr;
        for (auto& x : groups)
          if (x.peer == peer) g = &x;
        if (!g) {
          Batch* b = acquireBatch(0);
          if (!b) continue;
          groups.push_back({peer, b});
          g = &groups.back();
          g->batch->peer = peer->shared_from_this();
          b->backlog = full;
        }
        Batch* b = g->batch;
        b->swapSlot(b->count, *r, i);
        b->count++;
      }
    }
    if (full && n < most) n = std::min(most, 2 * n);
    releaseBatch(r);
    for (auto& g : groups) {
      auto peer = std::move(g.batch->peer);
      peer->sendBatch(g.batch);
    }
  }
}

// The reader of an offloading device: items come whole. Small ones are cut up here into the
// peer's batch as plain packets would be; large super-packets become batches of their own, cut up
// by the worker that seals them. A peer's batches go out in the order their packets were read.
void DeviceImpl::tunLoopWhole(size_t wholeSize) {
  WholeBuffer* held[kWholeReads]{};
  std::span<uint8_t> spans[kWholeReads];
  size_t sizes[kWholeReads], packets[kWholeReads];
  struct Group {
    PeerImpl* peer;
    Batch* open;  // takes the peer's next small items; null after a whole batch
  };
  std::vector<Group> groups;
  std::vector<Batch*> out;  // in read order
  groups.reserve(kWholeReads);
  out.reserve(2 * kWholeReads);
  int want = 2;  // items per read: doubles on full reads, so an idle engine holds few buffers
  while (!closed_) {
    int n = 0;
    while (n < want) {
      if (!held[n]) held[n] = wholes.get();
      WholeBuffer* w = held[n];
      if (!w) break;
      if (w->cap < wholeSize) {
        w->bytes.reset(new uint8_t[wholeSize]);  // not cleared: pages become resident as items fill them
        w->cap = wholeSize;
      }
      spans[n++] = {w->bytes.get(), wholeSize};
    }
    if (n == 0) {
      std::this_thread::sleep_for(milliseconds(1));
      continue;
    }
    auto got = tun->readWhole({spans, size_t(n)}, {sizes, size_t(n)}, {packets, size_t(n)});
    if (!got.ok()) {
      if (closed_) break;
      log("tun read: " + got.err.message());
      std::this_thread::sleep_for(milliseconds(10));
      continue;
    }
    if (!up_) {
      for (int i = 0; i < *got; ++i) stats_.droppedDown += packets[i];
      continue;
    }
    // Behind: the read found several items waiting. Large items then go to the workers; while
    // the reader keeps up it seals them itself, which costs no hand-off. Small ones go only when
    // a read of the most items came back full.
    const bool behind = *got >= kBehindItems, full = *got == n && n == kWholeReads;
    if (*got == n && want < kWholeReads) want *= 2;
    groups.clear();
    out.clear();
    const size_t cap = bufferSize();
    {
      std::shared_lock lk(cfgMu);
      for (int i = 0; i < *got; ++i) {
        std::span<const uint8_t> item(held[i]->bytes.get(), sizes[i]);
        auto head = tun->wholeHead(item);
        const uint8_t* addr;
        bool v6;
        size_t len;
        PeerImpl* peer = nullptr;
        if (ipAddress(head.data(), head.size(), false, addr, v6, len)) peer = allowedIps.lookup(addr, v6);
        if (!peer) {
          stats_.droppedNoRoute += packets[i];
          continue;
        }
        Group* g = nullptr;
        for (auto& x : groups)
          if (x.peer == peer) g = &x;
        if (!g) {
          groups.push_back({peer, nullptr});
          g = &groups.back();
        }
        if (packets[i] >= kWholeBatch && packets[i] <= size_t(kMaxBatch)) {
          Batch* b = acquireBatch(int(packets[i]));
          if (!b) {
            stats_.droppedQueue += packets[i] - 1;
            continue;
          }
          b->peer = peer->shared_from_this();
          b->count = int(packets[i]);
          b->whole = held[i];
          b->wholeBytes = sizes[i];
          b->backlog = behind;
          held[i] = nullptr;
          out.push_back(b);
          g->open = nullptr;
          continue;
        }
        for (size_t k = 0; k < packets[i]; ++k) {
          Batch* b = g->open;
          if (!b || b->count == kMaxBatch) {
            b = acquireBatch(0);
            if (!b) {
              stats_.droppedQueue += packets[i] - k - 1;
              break;
            }
            b->peer = peer->shared_from_this();
            b->backlog = full;
            out.push_back(b);
            g->open = b;
          }
          b->ensure(b->count + 1, cap, b->count);
          size_t got1 = tun->cut(item, k, {b->bufs[b->count] + kPacketOffset, cap - kPacketOffset - kTailRoom});
          if (got1) b->sizes[b->count++] = got1;
        }
      }
    }
    for (Batch* b : out) {
      auto peer = std::move(b->peer);
      if (b->count == 0) {
        releaseBatch(b);
        continue;
      }
      peer->sendBatch(b);
    }
  }
  for (WholeBuffer* w : held)
    if (w) wholes.put(w);
}

void DeviceImpl::cutWhole(Batch* b) {
  std::span<const uint8_t> item(b->whole->bytes.get(), b->wholeBytes);
  for (int i = 0; i < b->count; ++i)
    b->sizes[i] = tun->cut(item, size_t(i), {b->bufs[i] + kPacketOffset, b->caps[i] - kPacketOffset - kTailRoom});
  wholes.put(b->whole);
  b->whole = nullptr;
}

void DeviceImpl::cryptBatch(Batch* b) {
  Keypair& kp = *b->keypair;
  uint8_t nonce[12];
  if (b->dir == Batch::Dir::Out) {
    uint32_t type = obfHeaderTransport_.load(std::memory_order_relaxed);
    int m = mtu.load(std::memory_order_relaxed);
    const bool fromWhole = b->whole != nullptr;
    if (fromWhole) cutWhole(b);
    for (int i = 0; i < b->count; ++i) {
      uint8_t* p = b->bufs[i];
      size_t len = b->sizes[i];
      if (fromWhole && len == 0) {  // not a keepalive: a packet that did not cut
        b->ok[i] = false;
        continue;
      }
      size_t padded = (len + 15) & ~size_t{15};
      if (padded > static_cast<size_t>(m)) padded = std::max(len, static_cast<size_t>(m));
      std::memset(p + kPacketOffset + len, 0, padded - len);
      storeLe32(p, type);
      storeLe32(p + 4, kp.remoteIndex);
      storeLe64(p + 8, b->counters[i]);
      crypto::counterNonce(nonce, b->counters[i]);
      crypto::aeadSeal({p + kPacketOffset, padded + crypto::kTagSize}, {p + kPacketOffset, padded}, {}, nonce,
                       kp.send.data());
      b->sizes[i] = kPacketOffset + padded + crypto::kTagSize;
      b->ok[i] = true;
    }
  } else {
    for (int i = 0; i < b->count; ++i) {
      uint8_t* p = b->bufs[i];
      size_t sealed = b->sizes[i] - kPacketOffset;
      crypto::counterNonce(nonce, b->counters[i]);
      b->ok[i] = crypto::aeadOpen({p + kPacketOffset, sealed - crypto::kTagSize}, {p + kPacketOffset, sealed}, {},
                                  nonce, kp.receive.data());
      if (!b->ok[i]) stats_.droppedAuth++;
      b->sizes[i] = sealed - crypto::kTagSize;
    }
  }
}

// A hand-off to a worker costs a wake-up and a sleep, dearer than the crypto of a short batch,
// and it adds latency that slows one TCP stream. So the thread that read the batch does the work
// itself unless its read came back full (it is falling behind, and the workers share it) or, inbound,
// the batch is large enough to be worth a hand-off.
void DeviceImpl::dispatch(Batch* b) {
  if (!b->backlog) {
    cryptBatch(b);
    auto peer = b->peer;
    peer->complete(b);
    return;
  }
  stats_.batchesToWorkers++;
  if (!crypto.push(b)) {
    for (int i = 0; i < b->count; ++i) b->ok[i] = false;
    auto peer = b->peer;
    peer->complete(b);
  }
}

void DeviceImpl::workerLoop() {
  while (Batch* b = crypto.pop()) {
    cryptBatch(b);
    auto peer = b->peer;
    peer->complete(b);
  }
}

void PeerImpl::deliver(Batch* b) {
  if (removed || !dev.isUp()) return;
  Keypair& kp = *b->keypair;
  std::span<uint8_t> out[kMaxBatch];
  int n = 0;
  bool any = false, data = false;
  uint64_t bytes = 0;
  os::Endpoint from;
  {
    std::shared_lock lk(dev.cfgMu);
    for (int i = 0; i < b->count; ++i) {
      if (!b->ok[i]) continue;
      if (!kp.replay.accept(b->counters[i], kRejectAfterMessages)) {
        dev.stats_.droppedReplay++;
        continue;
      }
      any = true;
      from = b->from[i];
      bytes += b->sizes[i] + kPacketOffset + crypto::kTagSize;
      if (b->sizes[i] == 0) continue;  // keepalive
      const uint8_t* addr;
      bool v6;
      size_t len;
      uint8_t* p = b->bufs[i] + kPacketOffset;
      if (!ipAddress(p, b->sizes[i], true, addr, v6, len) || dev.allowedIps.lookup(addr, v6) != this) {
        dev.stats_.droppedSource++;
        continue;
      }
      data = true;
      out[n++] = {b->bufs[i], kPacketOffset + len};
    }
  }
  if (!any) return;
  onFirstUse(b->keypair);
  setEndpoint(from);
  rxBytes += bytes;
  Nanos now = dev.clock.now();
  withTimers([&](PeerTimers& t) { t.received(now, data); });
  if (kp.initiator && !lastMinuteHandshakeSent && now - kp.born >= kRekeyOnReceiveAge) {
    lastMinuteHandshakeSent = true;
    sendInitiation(false);
  }
  if (n) base::ignore(dev.tun->write({out, static_cast<size_t>(n)}, kPacketOffset), "lost");
}

void DeviceImpl::receiveLoop() {
  const int most = std::clamp(bind->batchSize(), 1, kMaxBatch);
  int n = std::min(most, kFirstReadBatch);
  std::span<uint8_t> spans[kMaxBatch];
  struct Group {
    PeerImpl* peer;
    Keypair* kp;
    Batch* batch;
    size_t bytes;
  };
  std::vector<Group> groups;
  groups.reserve(kMaxBatch);
  while (up_) {
    Batch* r = acquireBatch(n);
    if (!r) {
      std::this_thread::sleep_for(milliseconds(1));
      continue;
    }
    size_t cap = bufferSize();
    for (int i = 0; i < n; ++i) spans[i] = {r->bufs[i], cap};
    uint64_t gen;
    {
      std::lock_guard lk(stateMu_);
      gen = bindGen_;
    }
    base::Result<int> got;
    {
      // Not under bindMu_: close() is what unblocks this call.
      got = bind->receive({spans, static_cast<size_t>(n)}, {r->sizes, static_cast<size_t>(n)},
                          {r->from, static_cast<size_t>(n)});
    }
    if (!got.ok()) {
      // Closed for a reopen, or a passing socket error: try again soon either way.
      releaseBatch(r);
      std::unique_lock lk(stateMu_);
      stateCv_.wait_for(lk, milliseconds(50), [&] { return !up_ || bindGen_ != gen; });
      continue;
    }
    const bool full = *got == n;  // more is waiting: the batches go to the workers
    Obfuscation o;
    {
      std::shared_lock lk(cfgMu);
      o = obf;
    }
    groups.clear();
    const Nanos now = clock.now();  // one reading serves the batch: it came in at once
    // A run of datagrams for one keypair looks its receiver index up once.
    bool known = false;
    uint32_t knownIndex = 0;
    std::shared_ptr<PeerImpl> peer;
    std::shared_ptr<Keypair> kp;
    for (int i = 0; i < *got; ++i) {
      std::span<const uint8_t> d(r->bufs[i], std::min(r->sizes[i], cap));
      Classified c = classify(o, d);
      if (c.kind == MessageKind::Drop) {
        stats_.droppedShort++;
        stats_.handled++;
        continue;
      }
      if (c.kind != MessageKind::Transport) {
        queueHandshake(c, d, r->from[i]);
        continue;
      }
      uint32_t index = loadLe32(d.data() + noise::data::kReceiver);
      if (!known || index != knownIndex) {
        peer.reset();
        kp.reset();
        std::shared_lock lk(indexMu);
        auto it = indices.find(index);
        if (it != indices.end()) {
          peer = it->second.peer;
          kp = it->second.keypair;
        }
        known = true;
        knownIndex = index;
      }
      uint64_t counter = loadLe64(d.data() + noise::data::kCounter);
      if (!kp || now - kp->born >= kRejectAfterTime || counter >= kRejectAfterMessages) {
        stats_.droppedUnknownIndex++;
        stats_.handled++;
        continue;
      }
      Group* g = nullptr;
      for (auto& x : groups)
        if (x.kp == kp.get()) g = &x;
      if (!g) {
        Batch* b = acquireBatch(0);
        if (!b) {
          stats_.handled++;
          continue;
        }
        b->dir = Batch::Dir::In;
        b->backlog = full;
        b->peer = peer;
        b->keypair = kp;
        groups.push_back({peer.get(), kp.get(), b, 0});
        g = &groups.back();
      }
      Batch* b = g->batch;
      g->bytes += d.size();
      r->counters[i] = counter;
      r->sizes[i] = d.size();
      b->swapSlot(b->count, *r, i);
      b->count++;
    }
    if (full && n < most) n = std::min(most, 2 * n);
    releaseBatch(r);
    for (auto& g : groups) {
      Batch* b = g.batch;
      if (g.bytes >= kInboundWorkerBytes) b->backlog = true;
      PeerImpl& p = *b->peer;
      {
        std::lock_guard lk(p.inQ.mu);
        if (p.inQ.ring.size() == p.inQ.ring.capacity()) {
          stats_.droppedQueue += b->count;
          stats_.handled += b->count;
          releaseBatch(b);
          continue;
        }
        p.inQ.ring.push(b);
      }
      dispatch(b);
    }
  }
}

}  // namespace wg
