// The handshake as a peer on the network speaks it, with fixed keys on both sides: the harness
// builds a valid message for the device, XORs the input onto it, fixes MAC1 (and MAC2 from the
// cookie the device sent when it is under load), and waits until the device is done with it.
// So mutations reach the initiation and response parsers, the cookie reply and the transport path,
// for plain WireGuard and for obfuscated framing (junk, padding, replaced types).
//
// Input: byte 0 picks the case, the rest is the XOR delta (bytes past the message are appended),
// or for transport a list of datagrams to seal under a fresh session.
//   bits 0-1  0 initiation to the device, 1 response to its initiation, 2 cookie reply to its
//             initiation, 3 transport datagrams
//   bit 2     obfuscated device        bit 3  device under load (MAC2 demanded)
//   bit 4     keep the MACs as mutated bit 5  send the datagram a second time
//   bit 6     a second fresh initiation at once (flood)   bit 7  from a stranger's key
//
// Checks beside the sanitizers: an unchanged message completes its step, a change to a byte the
// handshake authenticates never does, a replay or a flood is not answered twice, and every packet
// the device writes to TUN is one the peer sealed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "wg/device_impl.h"
#include "wg/loopback.h"

namespace {

using wg::MessageKind;
namespace noise = wg::noise;

crypto::Key fixedKey(uint8_t fill) {
  crypto::Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(fill + i);
  return k;
}

noise::Identity identityOf(uint8_t fill) {
  noise::Identity id;
  id.privateKey = fixedKey(fill);
  crypto::clampScalar(id.privateKey.data());
  crypto::x25519Base(id.publicKey.data(), id.privateKey.data());
  id.set = true;
  return id;
}

const char* const kObfuscation = "jc=3\njmin=8\njmax=40\ns1=15\ns2=23\nh1=1234567\nh2=2345678\nh3=3456789\nh4=4567890\n";

// How far inputs got, printed at exit.
struct Counters {
  uint64_t runs[4]{}, completed[4]{}, cookiesSent = 0, delivered = 0;
} counters;

struct Side {
  std::unique_ptr<wg::Device> dev;
  wg::DeviceImpl* impl = nullptr;
  std::unique_ptr<wg::loopback::TunHandle> tun;
  uint16_t port = 0, peerPort = 0;
  wg::Obfuscation obf;
  bool psk = false;
};

// Members in the order they may be destroyed: the devices first, then what they use.
struct Setup {
  wg::ManualClock clock;
  std::mutex mu;
  std::vector<wg::loopback::Datagram> sent;  // what the devices sent to their peer
  Counters& n = counters;
  wg::loopback::Network net;
  noise::Identity device = identityOf(0x11), peer = identityOf(0x51), stranger = identityOf(0x91);
  crypto::Key psk = fixedKey(0xc1);
  Side sides[4];  // plain, obfuscated, plain under load, obfuscated under load

  Setup() {
    // Datagrams to the devices pass; the ones they send to their peer are kept here.
    net.setTap([this](const wg::loopback::Datagram& d) {
      if (d.to.port < 51310) return true;
      std::lock_guard lk(mu);
      sent.push_back(d);
      return false;
    });
    for (int i = 0; i < 4; ++i) {
      Side& s = sides[i];
      bool obf = i & 1, load = i & 2;
      s.port = static_cast<uint16_t>(51300 + i);
      s.peerPort = static_cast<uint16_t>(51310 + i);
      s.psk = obf;
      auto [tun, handle] = wg::loopback::newTun();
      s.tun = std::make_unique<wg::loopback::TunHandle>(handle);
      wg::DeviceOptions opt;
      opt.clock = &clock;
      opt.workers = 1;
      opt.underLoadThreshold = load ? 0 : 1u << 20;
      s.dev = wg::createDeviceWith(std::move(tun), net.newBind(), nullptr, opt);
      s.impl = static_cast<wg::DeviceImpl*>(s.dev.get());
      std::string cfg = "private_key=" + base::hexEncode(device.privateKey) + "\nlisten_port=" +
                        std::to_string(s.port) + "\n" + (obf ? kObfuscation : "");
      if (s.dev->set(cfg) || s.dev->up()) std::abort();
      if (obf) {
        s.obf.jc = 3, s.obf.jmin = 8, s.obf.jmax = 40, s.obf.s1 = 15, s.obf.s2 = 23;
        s.obf.h[0] = 1234567, s.obf.h[1] = 2345678, s.obf.h[2] = 3456789, s.obf.h[3] = 4567890;
      }
    }
    std::atexit([] {
      const Counters& c = counters;
      std::fprintf(stderr,
                   "handshake harness: initiations %llu answered %llu, responses %llu consumed %llu, cookie "
                   "replies %llu taken %llu, transport runs %llu with %llu packets delivered, cookies sent %llu\n",
                   (unsigned long long)c.runs[0], (unsigned long long)c.completed[0], (unsigned long long)c.runs[1],
                   (unsigned long long)c.completed[1], (unsigned long long)c.runs[2],
                   (unsigned long long)c.completed[2], (unsigned long long)c.runs[3], (unsigned long long)c.delivered,
                   (unsigned long long)c.cookiesSent);
    });
  }
  static Setup& get() {
    static Setup s;
    return s;
  }

  // A fresh peer on the device: no handshake, keypairs or cookies left from the last input.
  // (dropPeer at the end of each input stops its timers, so idle devices stay quiet.)
  void dropPeer(Side& s) {
    if (s.dev->set("replace_peers=true\n")) std::abort();
  }
  void resetPeer(Side& s) {
    std::string cfg = "replace_peers=true\npublic_key=" + base::hexEncode(peer.publicKey) +
                      "\nendpoint=127.0.0.1:" + std::to_string(s.peerPort) +
                      "\nallowed_ip=10.9.0.0/16\nallowed_ip=fd00:9::/64\n";
    if (s.psk) cfg += "preshared_key=" + base::hexEncode(psk) + "\n";
    if (s.dev->set(cfg)) std::abort();
    std::lock_guard lk(mu);
    sent.clear();
  }

  // Puts datagrams into the device and waits until it is done with all of them.
  void exchange(Side& s, const std::vector<std::vector<uint8_t>>& datagrams) {
    uint64_t want = s.impl->stats().handled.load();
    for (auto& d : datagrams)
      if (net.deliver(wg::loopback::Network::local(s.port), wg::loopback::Network::local(s.peerPort), d)) ++want;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (s.impl->stats().handled.load() < want) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "device never finished with the datagrams\n");
        std::abort();
      }
      std::this_thread::yield();
    }
  }

  // Takes what the device sent to its peer since the last call.
  std::vector<wg::loopback::Datagram> takeSent(const Side& s) {
    std::lock_guard lk(mu);
    std::vector<wg::loopback::Datagram> out;
    for (auto& d : std::exchange(sent, {}))
      if (d.from.port == s.port) out.push_back(std::move(d));
    return out;
  }
};

std::vector<uint8_t> find(const std::vector<wg::loopback::Datagram>& sent, size_t size, size_t at, uint32_t type) {
  for (auto& d : sent)
    if (d.data.size() == size && wg::loadLe32(d.data.data() + at) == type) return d.data;
  return {};
}

// The wire form of a message: padding, then the message.
std::vector<uint8_t> wire(const uint8_t* msg, size_t size, size_t padding) {
  std::vector<uint8_t> w(padding + size);
  std::memcpy(w.data() + padding, msg, size);
  return w;
}

// XORs the delta onto the datagram and appends what reaches past it. True when a byte in
// [from, to) of the message (at `at`) changed or the size did.
bool applyDelta(std::vector<uint8_t>& d, std::span<const uint8_t> delta, size_t at,
                std::initializer_list<std::pair<size_t, size_t>> authenticated) {
  bool changed = delta.size() > d.size();
  for (size_t i = 0; i < delta.size(); ++i) {
    if (i >= d.size()) {
      d.push_back(delta[i]);
      continue;
    }
    d[i] ^= delta[i];
    if (!delta[i] || i < at) continue;
    for (auto [from, to] : authenticated)
      if (i - at >= from && i - at < to) changed = true;
  }
  return changed;
}

struct Case {
  int kind;
  bool obf, load, keepMacs, twice, flood, stranger;
};

// MAC1 and MAC2 of a message to the device; gen holds the cookie the device sent, if any.
void addMacs(wg::CookieGenerator& gen, std::vector<uint8_t>& d, size_t at, size_t size, wg::Nanos now) {
  if (d.size() == at + size) gen.addMacs({d.data() + at, size}, now);
}

// Sends a handshake message (initiation or response) to the device; under load, takes the cookie
// reply it gets and sends the message again with MAC2.
std::vector<wg::loopback::Datagram> sendHandshake(Setup& s, Side& side, const Case& c, wg::CookieGenerator& gen,
                                                  std::vector<uint8_t> d, size_t at, size_t size) {
  wg::Nanos now = s.clock.now();
  if (!c.keepMacs) addMacs(gen, d, at, size, now);
  s.exchange(side, {d});
  auto out = s.takeSent(side);
  if (c.load && !c.keepMacs) {
    auto reply = find(out, wg::kCookieReplySize, 0, side.obf.header(MessageKind::CookieReply));
    if (!reply.empty()) {
      s.n.cookiesSent++;
      if (gen.consumeReply(reply.data(), now)) {
        addMacs(gen, d, at, size, now);
        s.exchange(side, {d});
        auto more = s.takeSent(side);
        out.insert(out.end(), more.begin(), more.end());
      }
    }
  }
  if (c.twice) {
    s.exchange(side, {d});
    auto more = s.takeSent(side);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

size_t count(const std::vector<wg::loopback::Datagram>& sent, size_t size, size_t at, uint32_t type) {
  size_t n = 0;
  for (auto& d : sent) n += d.data.size() == size && wg::loadLe32(d.data.data() + at) == type;
  return n;
}

// The drop counters say where the device stopped.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "handshake harness: %s\n", what);
  for (Side& sd : Setup::get().sides) {
    auto& st = sd.impl->stats();
    std::fprintf(stderr, "  port %u: short %llu auth %llu unknown-index %llu queue %llu rate %llu cookies %llu done %llu\n",
                 sd.port, (unsigned long long)st.droppedShort.load(), (unsigned long long)st.droppedAuth.load(),
                 (unsigned long long)st.droppedUnknownIndex.load(), (unsigned long long)st.droppedQueue.load(),
                 (unsigned long long)st.droppedRateLimit.load(), (unsigned long long)st.cookiesSent.load(),
                 (unsigned long long)st.handshakesCompleted.load());
  }
  std::abort();
}

// The peer initiates; the device answers (or does not).
void initiation(Setup& s, Side& side, const Case& c, std::span<const uint8_t> delta) {
  s.n.runs[0]++;
  const noise::Identity& from = c.stranger ? s.stranger : s.peer;
  noise::Handshake hs;
  hs.remoteStatic = s.device.publicKey;
  if (side.psk) hs.presharedKey = s.psk;
  hs.precompute(from);
  uint8_t ts[12], msg[wg::kInitiationSize];
  noise::tai64n(ts, s.clock.unixNanos());
  if (!noise::createInitiation(from, hs, side.obf.header(MessageKind::Initiation), 0x01020304, ts, msg)) std::abort();
  size_t at = side.obf.s1;
  auto d = wire(msg, sizeof msg, at);
  bool changed;
  if (c.keepMacs) {
    // MACs over the message as built, then the delta: any change before MAC2 breaks MAC1, and
    // under load there is no MAC2.
    wg::CookieGenerator g;
    g.setPeerKey(s.device.publicKey);
    addMacs(g, d, at, sizeof msg, s.clock.now());
    changed = applyDelta(d, delta, at, {{0, 132}}) || c.load;
  } else {
    // The sender index is not authenticated; the MACs are made afresh.
    changed = applyDelta(d, delta, at, {{0, 4}, {8, 116}});
  }
  wg::CookieGenerator gen;
  gen.setPeerKey(s.device.publicKey);
  auto out = sendHandshake(s, side, c, gen, d, at, sizeof msg);
  if (c.flood) {
    uint8_t ts2[12], msg2[wg::kInitiationSize];
    noise::tai64n(ts2, s.clock.unixNanos() + 1'000'000'000);
    noise::Handshake hs2 = hs;
    if (!noise::createInitiation(from, hs2, side.obf.header(MessageKind::Initiation), 0x01020305, ts2, msg2))
      std::abort();
    auto d2 = wire(msg2, sizeof msg2, at);
    addMacs(gen, d2, at, sizeof msg2, s.clock.now());
    s.exchange(side, {d2});
    auto more = s.takeSent(side);
    out.insert(out.end(), more.begin(), more.end());
  }
  uint32_t type = side.obf.header(MessageKind::Response);
  size_t answers = count(out, side.obf.responseSize(), side.obf.s2, type);
  check(answers <= 1, "a replayed or flooding initiation was answered");
  if (c.stranger) check(answers == 0, "an initiation from an unknown key was answered");
  if (changed || c.stranger) {
    // (With a flood, the second, unchanged initiation may be the one answered.)
    check(answers == 0 || (c.flood && !c.stranger), "a changed initiation was answered");
    return;
  }
  check(answers == 1, "a valid initiation was not answered");
  auto resp = find(out, side.obf.responseSize(), side.obf.s2, type);
  hs.localIndex = wg::loadLe32(d.data() + at + noise::init::kSender);  // the delta may have changed it
  check(noise::consumeResponse(s.peer, hs, resp.data() + side.obf.s2), "the device's response does not open");
  s.n.completed[0]++;
}

// The device initiates; the peer answers with a response or a cookie reply.
void answer(Setup& s, Side& side, const Case& c, std::span<const uint8_t> delta) {
  s.n.runs[c.kind]++;
  auto handle = side.dev->lookupPeer(s.peer.publicKey);
  if (!handle) std::abort();
  side.dev->sendHandshakeInitiation(*handle, false);
  auto out = s.takeSent(side);
  size_t at1 = side.obf.s1;
  auto init = find(out, side.obf.initiationSize(), at1, side.obf.header(MessageKind::Initiation));
  check(!init.empty(), "the device sent no initiation");
  size_t junk = 0;
  for (auto& j : out)
    junk += j.data.size() >= side.obf.jmin && j.data.size() < side.obf.jmax &&
            wg::loadLe32(j.data.data()) != side.obf.header(MessageKind::Transport);
  check(junk == side.obf.jc, "the junk before the initiation is not jc datagrams");
  const uint8_t* im = init.data() + at1;
  wg::CookieChecker checker;  // the peer's side, for MAC1 and cookie replies
  checker.setPublicKey(s.peer.publicKey);
  check(checker.checkMac1({im, wg::kInitiationSize}), "the device's initiation has a bad MAC1");
  noise::InitiationScan scan;
  check(noise::scanInitiation(s.peer, im, scan), "the device's initiation does not open");
  check(scan.remoteStatic == s.device.publicKey, "the device's initiation names another key");
  noise::Handshake hs;
  hs.remoteStatic = s.device.publicKey;
  if (side.psk) hs.presharedKey = s.psk;
  hs.precompute(s.peer);
  check(noise::acceptInitiation(hs, scan, im, s.clock.now()), "the device's initiation is refused");

  wg::Nanos now = s.clock.now();
  os::Endpoint deviceAt = wg::loopback::Network::local(side.port);
  if (c.kind == 2) {
    uint8_t reply[wg::kCookieReplySize];
    checker.createReply(reply, side.obf.header(MessageKind::CookieReply), {im, wg::kInitiationSize},
                        wg::loadLe32(im + noise::init::kSender), deviceAt, now);
    std::vector<uint8_t> d(reply, reply + sizeof reply);
    bool changed = applyDelta(d, delta, 0, {{0, wg::kCookieReplySize}});
    s.exchange(side, {d});
    if (c.twice) s.exchange(side, {d});
    side.dev->allowImmediateInitiation(*handle);
    side.dev->sendHandshakeInitiation(*handle, false);
    auto again = find(s.takeSent(side), side.obf.initiationSize(), at1, side.obf.header(MessageKind::Initiation));
    check(!again.empty(), "the device sent no second initiation");
    bool mac2 = checker.checkMac2({again.data() + at1, wg::kInitiationSize}, deviceAt, now);
    check(mac2 != changed, changed ? "the device took a changed cookie reply" : "the device lost a valid cookie");
    if (mac2) s.n.completed[2]++;
    return;
  }

  uint8_t msg[wg::kResponseSize];
  if (!noise::createResponse(hs, side.obf.header(MessageKind::Response), 0x0a0b0c0d, msg)) std::abort();
  size_t at = side.obf.s2;
  auto d = wire(msg, sizeof msg, at);
  bool changed;
  if (c.keepMacs) {
    wg::CookieGenerator g;
    g.setPeerKey(s.device.publicKey);
    addMacs(g, d, at, sizeof msg, now);
    changed = applyDelta(d, delta, at, {{0, 76}}) || c.load;
  } else {
    changed = applyDelta(d, delta, at, {{0, 4}, {8, 60}});
  }
  uint64_t before = side.impl->stats().handshakesCompleted.load();
  wg::CookieGenerator gen;
  gen.setPeerKey(s.device.publicKey);
  sendHandshake(s, side, c, gen, d, at, sizeof msg);
  uint64_t done = side.impl->stats().handshakesCompleted.load() - before;
  check(done <= 1, "a replayed response completed a second handshake");
  check(done == (changed ? 0u : 1u), changed ? "a changed response completed the handshake"
                                             : "a valid response did not complete the handshake");
  s.n.completed[1] += done;
}

// A session the peer started, then datagrams sealed under it. Each record: flags, counter (2 bytes
// little-endian), length, plaintext. Flags: 1 flip a sealed byte, 2 wrong receiver index,
// 4 cut the datagram short, 8 counter near the message limit; the high nibble says where.
void transport(Setup& s, Side& side, std::span<const uint8_t> in) {
  s.n.runs[3]++;
  noise::Handshake hs;
  hs.remoteStatic = s.device.publicKey;
  if (side.psk) hs.presharedKey = s.psk;
  hs.precompute(s.peer);
  uint8_t ts[12], msg[wg::kInitiationSize];
  noise::tai64n(ts, s.clock.unixNanos());
  if (!noise::createInitiation(s.peer, hs, side.obf.header(MessageKind::Initiation), 7, ts, msg)) std::abort();
  auto d = wire(msg, sizeof msg, side.obf.s1);
  wg::CookieGenerator gen;
  gen.setPeerKey(s.device.publicKey);
  addMacs(gen, d, side.obf.s1, sizeof msg, s.clock.now());
  s.exchange(side, {d});
  auto resp = find(s.takeSent(side), side.obf.responseSize(), side.obf.s2, side.obf.header(MessageKind::Response));
  check(!resp.empty(), "the device did not answer the initiation");
  noise::SessionKeys keys;
  check(noise::consumeResponse(s.peer, hs, resp.data() + side.obf.s2) && noise::deriveKeys(hs, keys),
        "the device's response does not open");

  std::vector<std::vector<uint8_t>> datagrams, plains;  // plains: what intact datagrams carry, padded
  while (in.size() >= 4 && datagrams.size() < 32) {
    uint8_t flags = in[0];
    uint64_t counter = wg::loadLe32(in.data()) >> 8 & 0xffff;
    size_t len = std::min<size_t>(in[3], in.size() - 4);
    std::vector<uint8_t> plain(in.begin() + 4, in.begin() + 4 + static_cast<std::ptrdiff_t>(len));
    in = in.subspan(4 + len);
    if (flags & 8) counter = wg::kRejectAfterMessages - 4 + (counter & 7);
    size_t padded = (plain.size() + 15) & ~size_t{15};
    std::vector<uint8_t> p(wg::kTransportHeaderSize + padded + crypto::kTagSize);
    wg::storeLe32(p.data(), side.obf.header(MessageKind::Transport));
    wg::storeLe32(p.data() + 4, keys.remoteIndex ^ (flags & 2 ? 1u : 0u));
    wg::storeLe64(p.data() + 8, counter);
    std::vector<uint8_t> body(padded);
    std::copy(plain.begin(), plain.end(), body.begin());
    uint8_t nonce[12];
    crypto::counterNonce(nonce, counter);
    crypto::aeadSeal({p.data() + wg::kTransportHeaderSize, padded + crypto::kTagSize}, body, {}, nonce,
                     keys.send.data());
    if (flags & 1) p[wg::kTransportHeaderSize + (flags >> 4) % (padded + crypto::kTagSize)] ^= 0x80;
    size_t whole = p.size();
    if (flags & 4) p.resize(std::min(p.size(), wg::kTransportHeaderSize + (flags >> 4) * 2));
    if (!(flags & 3) && p.size() == whole) plains.push_back(std::move(body));
    datagrams.push_back(std::move(p));
  }
  s.exchange(side, datagrams);
  std::vector<uint8_t> packet;
  size_t written = 0;
  while (side.tun->take(packet, wg::Nanos(0))) {
    ++written;
    bool known = false;
    for (auto& p : plains) known |= p.size() >= packet.size() && std::equal(packet.begin(), packet.end(), p.begin());
    check(known, "the device wrote a packet the peer never sealed");
  }
  check(written <= plains.size(), "the device wrote more packets than the peer sealed");
  s.n.delivered += written;
  crypto::wipe(keys.send.data(), 32);
  crypto::wipe(keys.receive.data(), 32);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Setup& s = Setup::get();
  Case c{data[0] & 3, bool(data[0] & 4), bool(data[0] & 8), bool(data[0] & 16),
         bool(data[0] & 32), bool(data[0] & 64), bool(data[0] & 128)};
  std::span<const uint8_t> rest(data + 1, size - 1);
  Side& side = s.sides[(c.obf ? 1 : 0) + (c.load && c.kind != 3 ? 2 : 0)];
  // Time moves on between inputs: the flood limit and the per-address budget start afresh.
  s.clock.advance(wg::seconds(1));
  s.resetPeer(side);
  if (c.kind == 0)
    initiation(s, side, c, rest);
  else if (c.kind == 3)
    transport(s, side, rest);
  else
    answer(s, side, c, rest);
  s.dropPeer(side);
  return 0;
}
