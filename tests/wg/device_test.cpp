// Two engines in one process over the in-memory network: handshakes, traffic, the obfuscated wire
// format, bad input, cookies and the per-address budget under load, the initiation limits, the
// socket mark, down/up and timers on a hand clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "base/encoding.h"
#include "wg/device_impl.h"
#include "wg/loopback.h"

namespace {

using namespace std::chrono_literals;
using wg::loopback::Datagram;
using wg::loopback::Network;

struct Keys {
  std::string privHex, pubHex;
  std::array<uint8_t, 32> pub{};
  Keys() {
    crypto::Key priv;
    crypto::randomBytes(priv);
    crypto::clampScalar(priv.data());
    crypto::x25519Base(pub.data(), priv.data());
    privHex = base::hexEncode(priv);
    pubHex = base::hexEncode(pub);
  }
};

template <class F>
bool waitFor(F cond, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::vector<uint8_t> ipv4(const char* src, const char* dst, size_t payload, uint8_t fill = 0x5a) {
  std::vector<uint8_t> p(20 + payload, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  unsigned a, b, c, d;
  std::sscanf(src, "%u.%u.%u.%u", &a, &b, &c, &d);
  p[12] = a, p[13] = b, p[14] = c, p[15] = d;
  std::sscanf(dst, "%u.%u.%u.%u", &a, &b, &c, &d);
  p[16] = a, p[17] = b, p[18] = c, p[19] = d;
  return p;
}

// The socket marks a bind was asked for, and the refusal it answers with when one is set.
struct Marks {
  std::mutex mu;
  std::vector<uint32_t> applied;
  std::string refusal;
  std::vector<uint32_t> get() {
    std::lock_guard lk(mu);
    return applied;
  }
  void refuse(std::string r) {
    std::lock_guard lk(mu);
    refusal = std::move(r);
  }
};

// Forwards to the in-memory bind; after each datagram is out, and before send returns to the
// engine, runs the hook, so a test can have the reply handled while the sender is still sending.
class HookedBind final : public os::UdpBind {
 public:
  using Hook = std::function<void(std::span<const uint8_t>)>;
  HookedBind(std::unique_ptr<os::UdpBind> inner, std::shared_ptr<std::mutex> mu, std::shared_ptr<Hook> hook,
             std::shared_ptr<Marks> marks)
      : inner_(std::move(inner)), mu_(std::move(mu)), hook_(std::move(hook)), marks_(std::move(marks)) {}
  base::Result<uint16_t> open(uint16_t port) override { return inner_->open(port); }
  base::Error close() override { return inner_->close(); }
  base::Result<int> receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            std::span<os::Endpoint> from) override {
    return inner_->receive(bufs, sizes, from);
  }
  base::Error send(std::span<const std::span<const uint8_t>> bufs, const os::Endpoint& to) override {
    auto err = inner_->send(bufs, to);
    Hook h;
    {
      std::lock_guard lk(*mu_);
      h = *hook_;
    }
    if (h)
      for (auto& b : bufs) h(b);
    return err;
  }
  int batchSize() override { return inner_->batchSize(); }
  base::Error setMark(uint32_t mark) override {
    std::lock_guard lk(marks_->mu);
    if (!marks_->refusal.empty()) return base::fail(marks_->refusal);
    marks_->applied.push_back(mark);
    return inner_->setMark(mark);
  }

 private:
  std::unique_ptr<os::UdpBind> inner_;
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<Hook> hook_;
  std::shared_ptr<Marks> marks_;
};

struct Node {
  Keys keys;
  std::shared_ptr<std::mutex> hookMu = std::make_shared<std::mutex>();
  std::shared_ptr<HookedBind::Hook> hook = std::make_shared<HookedBind::Hook>();
  std::shared_ptr<Marks> marks = std::make_shared<Marks>();
  std::unique_ptr<wg::Device> dev;
  wg::DeviceImpl* impl = nullptr;
  std::optional<wg::loopback::TunHandle> tun;
  uint16_t port = 0;
  std::vector<std::string> errors;

  void setAfterSend(HookedBind::Hook h) {
    std::lock_guard lk(*hookMu);
    *hook = std::move(h);
  }
  void create(Network& net, uint16_t listenPort, const wg::DeviceOptions& opt = {}, bool wholeTun = false) {
    auto [t, handle] = wg::loopback::newTun(1420, wholeTun);
    tun.emplace(handle);
    dev = wg::createDeviceWith(std::move(t), std::make_unique<HookedBind>(net.newBind(), hookMu, hook, marks), [this](std::string_view e) { errors.emplace_back(e); },
                               opt);
    impl = static_cast<wg::DeviceImpl*>(dev.get());
    port = listenPort;
  }
  wg::DeviceStats& stats() { return impl->stats(); }
  std::string get() {
    auto r = dev->get();
    EXPECT_TRUE(r.ok());
    return r.value;
  }
  int64_t lastHandshake() {
    std::string g = get();
    auto at = g.find("last_handshake_time_sec=");
    return at == std::string::npos ? -1 : std::stoll(g.substr(at + 24));
  }
};

struct Pair {
  // The tap's record outlives the devices, whose threads may still send while they close.
  std::mutex mu;
  std::vector<Datagram> wire;
  Network net;
  Node a, b;

  explicit Pair(const std::string& obf = "", const wg::DeviceOptions& optA = {}, const wg::DeviceOptions& optB = {},
                const std::string& extraA = "", bool wholeTunA = false) {
    net.setTap([this](const Datagram& d) {
      std::lock_guard lk(mu);
      wire.push_back(d);
      return true;
    });
    a.create(net, 51001, optA, wholeTunA);
    b.create(net, 51002, optB);
    EXPECT_FALSE(a.dev->set("private_key=" + a.keys.privHex + "\nlisten_port=51001\n" + obf +
                            "public_key=" + b.keys.pubHex + "\nendpoint=127.0.0.1:51002\n" + extraA +
                            "allowed_ip=10.0.0.2/32\n"));
    EXPECT_FALSE(b.dev->set("private_key=" + b.keys.privHex + "\nlisten_port=51002\n" + obf +
                            "public_key=" + a.keys.pubHex + "\nallowed_ip=10.0.0.1/32\n"));
    EXPECT_FALSE(a.dev->up());
    EXPECT_FALSE(b.dev->up());
  }

  // Sends one packet each way and checks it arrives unchanged.
  void exchange(size_t size = 100) {
    auto p = ipv4("10.0.0.1", "10.0.0.2", size);
    a.tun->inject(p);
    std::vector<uint8_t> got;
    ASSERT_TRUE(b.tun->take(got, 20s)) << "packet from a never reached b's TUN";
    EXPECT_EQ(got, p);
    auto q = ipv4("10.0.0.2", "10.0.0.1", size + 7, 0x33);
    b.tun->inject(q);
    ASSERT_TRUE(a.tun->take(got, 20s)) << "reply from b never reached a's TUN";
    EXPECT_EQ(got, q);
  }

  std::vector<Datagram> sentBy(const Node& n) {
    std::lock_guard lk(mu);
    std::vector<Datagram> out;
    for (auto& d : wire)
      if (d.from.port == n.port) out.push_back(d);
    return out;
  }
};

TEST(Device, HandshakeAndTrafficBothWays) {
  Pair p;
  p.exchange();
  p.exchange(1300);
  std::string g = p.a.get();
  EXPECT_EQ(g.find("public_key="), g.find("public_key=" + p.b.keys.pubHex));
  EXPECT_NE(g.find("private_key=" + p.a.keys.privHex), std::string::npos);
  EXPECT_NE(g.find("listen_port=51001\n"), std::string::npos);
  EXPECT_NE(g.find("endpoint=127.0.0.1:51002\n"), std::string::npos);
  EXPECT_NE(g.find("allowed_ip=10.0.0.2/32\n"), std::string::npos);
  EXPECT_EQ(g.find("jc="), std::string::npos);  // plain devices do not list obfuscation keys
  EXPECT_GT(p.a.lastHandshake(), 1'600'000'000);
  EXPECT_GT(p.b.lastHandshake(), 1'600'000'000);
  // b learnt a's endpoint from the authenticated initiation.
  EXPECT_NE(p.b.get().find("endpoint=127.0.0.1:51001\n"), std::string::npos);
  for (const char* k : {"rx_bytes=0\n", "tx_bytes=0\n"}) EXPECT_EQ(g.find(k), std::string::npos) << k;
}

// Full reads go to the workers, the rest are sealed by the reader: mixed, a stream still arrives
// whole and in its order.
TEST(Device, AStreamKeepsItsOrderAcrossReaderAndWorkerBatches) {
  Pair p;
  p.exchange();
  std::vector<std::vector<uint8_t>> sent;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::vector<uint8_t>> burst;
    for (int i = 0; i < 150; ++i) {
      auto q = ipv4("10.0.0.1", "10.0.0.2", 200 + (sent.size() % 900));
      q[20] = uint8_t(sent.size() >> 8);
      q[21] = uint8_t(sent.size());
      burst.push_back(q);
      sent.push_back(q);
    }
    p.a.tun->injectAll(burst);
    for (int i = 0; i < 3; ++i) {
      auto q = ipv4("10.0.0.1", "10.0.0.2", 64);
      q[20] = uint8_t(sent.size() >> 8);
      q[21] = uint8_t(sent.size());
      p.a.tun->inject(q);
      sent.push_back(q);
    }
  }
  for (size_t i = 0; i < sent.size(); ++i) {
    std::vector<uint8_t> got;
    ASSERT_TRUE(p.b.tun->take(got, 20s)) << "packet " << i << " of " << sent.size() << " never arrived";
    ASSERT_EQ(got, sent[i]) << "packet " << i << " out of order or changed";
  }
  EXPECT_GT(p.a.stats().batchesToWorkers.load(), 0u);
  EXPECT_EQ(p.a.stats().droppedQueue.load() + p.b.stats().droppedQueue.load(), 0u);
}

// Short packets one at a time stay with the thread that read them, which costs no wake-up; a
// burst of full-sized packets reaches the receiver's workers and arrives in its order.
TEST(Device, ATrickleStaysWithItsReaderABurstGoesToTheWorkers) {
  Pair p;
  p.exchange();
  for (int i = 0; i < 20; ++i) p.exchange(64);
  EXPECT_EQ(p.a.stats().batchesToWorkers.load() + p.b.stats().batchesToWorkers.load(), 0u);
  std::vector<std::vector<uint8_t>> burst;
  for (int i = 0; i < 100; ++i) {
    auto q = ipv4("10.0.0.1", "10.0.0.2", 1400);
    q[20] = uint8_t(i);
    burst.push_back(q);
  }
  p.a.tun->injectAll(burst);
  for (size_t i = 0; i < burst.size(); ++i) {
    std::vector<uint8_t> got;
    ASSERT_TRUE(p.b.tun->take(got, 20s)) << "packet " << i << " never arrived";
    ASSERT_EQ(got, burst[i]) << "packet " << i << " out of order or changed";
  }
  EXPECT_GT(p.b.stats().batchesToWorkers.load(), 0u);
}

// A TUN device that hands over super-packets whole: large ones are cut up by the thread that
// seals them (a worker when several wait), small ones and plain packets by the reader, and a
// stream mixing them still arrives in order, also when the first super-packet has to wait for the
// handshake.
TEST(Device, SuperPacketsCutWhereTheyAreSealedKeepTheStreamInOrder) {
  Pair p("", {}, {}, "", true);
  std::vector<std::vector<uint8_t>> sent;
  using Item = std::vector<std::vector<uint8_t>>;
  auto item = [&](size_t packets) {
    Item item;
    for (size_t i = 0; i < packets; ++i) {
      auto q = ipv4("10.0.0.1", "10.0.0.2", 100 + (sent.size() * 37 % 1200));
      q[20] = uint8_t(sent.size() >> 8);
      q[21] = uint8_t(sent.size());
      item.push_back(q);
      sent.push_back(q);
    }
    return item;
  };
  auto takeAll = [&](size_t from) {
    for (size_t i = from; i < sent.size(); ++i) {
      std::vector<uint8_t> got;
      ASSERT_TRUE(p.b.tun->take(got, 20s)) << "packet " << i << " of " << sent.size() << " never arrived";
      ASSERT_EQ(got, sent[i]) << "packet " << i << " out of order or changed";
    }
  };
  p.a.tun->injectItems({item(30)});  // before any session: waits whole among the staged packets
  takeAll(0);
  size_t from = sent.size();
  const Item lost(20, ipv4("10.0.0.1", "10.9.9.9", 60));
  for (int round = 0; round < 15; ++round)
    p.a.tun->injectItems({item(40), item(1), item(5), lost, item(16), item(2), item(64)});
  takeAll(from);
  from = sent.size();
  for (int round = 0; round < 5; ++round) {  // one at a time: the reader keeps up
    p.a.tun->injectItems({item(40)});
    takeAll(from);
    from = sent.size();
  }
  EXPECT_GT(p.a.stats().batchesToWorkers.load(), 0u) << "none went to a worker";
  EXPECT_EQ(p.a.stats().droppedNoRoute.load(), 15u * 20) << "every packet of an unroutable item counted";
  EXPECT_EQ(p.a.stats().droppedQueue.load() + p.b.stats().droppedQueue.load(), 0u);
}

// The timer thread sleeps until the passive keepalive 10 s away; a deadline that moves in before
// that must wake it.
TEST(Device, AnEarlierDeadlineWakesTheSleepingTimerThread) {
  Pair p;
  p.exchange();
  std::this_thread::sleep_for(200ms);
  size_t before = p.sentBy(p.a).size();
  ASSERT_FALSE(p.a.dev->set("public_key=" + p.b.keys.pubHex + "\npersistent_keepalive_interval=1\n"));
  auto keepalives = [&] {
    auto all = p.sentBy(p.a);
    size_t n = 0;
    for (size_t i = before; i < all.size(); ++i) n += all[i].data.size() == wg::kTransportMinSize;
    return n;
  };
  // One at once, then one a second: three long before the passive one would wake the thread.
  EXPECT_TRUE(waitFor([&] { return keepalives() >= 3; }, 8s)) << "keepalives in 8 s: " << keepalives();
}

TEST(Device, SeveralPeersAreRoutedByAllowedIps) {
  Network net;
  Node hub, s1, s2;
  hub.create(net, 52000);
  s1.create(net, 52001);
  s2.create(net, 52002);
  ASSERT_FALSE(hub.dev->set("private_key=" + hub.keys.privHex + "\nlisten_port=52000\npublic_key=" + s1.keys.pubHex +
                            "\nendpoint=127.0.0.1:52001\nallowed_ip=10.1.0.0/16\npublic_key=" + s2.keys.pubHex +
                            "\nendpoint=127.0.0.1:52002\nallowed_ip=10.2.0.0/16\nallowed_ip=0.0.0.0/0\n"));
  for (Node* s : {&s1, &s2})
    ASSERT_FALSE(s->dev->set("private_key=" + s->keys.privHex + "\nlisten_port=" + std::to_string(s->port) +
                             "\npublic_key=" + hub.keys.pubHex + "\nallowed_ip=0.0.0.0/0\n"));
  for (Node* n : {&hub, &s1, &s2}) ASSERT_FALSE(n->dev->up());
  struct Case {
    const char* dst;
    Node* to;
  } cases[] = {{"10.1.4.4", &s1}, {"10.2.9.9", &s2}, {"192.0.2.1", &s2}, {"10.1.0.1", &s1}};
  for (auto& c : cases) {
    auto pkt = ipv4("10.9.0.1", c.dst, 60);
    hub.tun->inject(pkt);
    std::vector<uint8_t> got;
    ASSERT_TRUE(c.to->tun->take(got, 20s)) << c.dst;
    EXPECT_EQ(got, pkt);
  }
  EXPECT_EQ(s1.tun->written() + s2.tun->written(), 0u);
  // s1 may not send from addresses that belong to s2 on the hub.
  s1.tun->inject(ipv4("10.2.0.5", "10.9.0.1", 60));
  ASSERT_TRUE(waitFor([&] { return hub.stats().droppedSource.load() == 1; }));
  EXPECT_EQ(hub.tun->written(), 0u);
}

struct WireCase {
  std::string text;
  uint32_t jc, jmin, jmax, s1, s2, h1, h2, h3, h4;
};

TEST(Device, WireFormatFollowsTheObfuscationValues) {
  const WireCase cases[] = {
      {"", 0, 0, 0, 0, 0, 1, 2, 3, 4},
      {"jc=0\njmin=0\njmax=0\ns1=0\ns2=0\nh1=0\nh2=0\nh3=0\nh4=0\n", 0, 0, 0, 0, 0, 1, 2, 3, 4},
      {"jc=4\njmin=40\njmax=70\ns1=15\ns2=68\nh1=1234567\nh2=2345678\nh3=3456789\nh4=4000000000\n", 4, 40, 70, 15, 68,
       1234567, 2345678, 3456789, 4000000000u},
      {"jc=3\njmin=50\njmax=50\ns1=0\ns2=1\nh1=3\nh2=0\nh3=0\nh4=100\n", 3, 50, 50, 0, 1, 1, 2, 3, 100},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    Pair p(c.text);
    p.exchange();
    auto fromA = p.sentBy(p.a);
    auto fromB = p.sentBy(p.b);
    ASSERT_GE(fromA.size(), c.jc + 2);
    for (uint32_t i = 0; i < c.jc; ++i) {
      size_t n = fromA[i].data.size();
      EXPECT_GE(n, c.jmin);
      EXPECT_LT(n, std::max(c.jmax, c.jmin + 1));
    }
    auto& init = fromA[c.jc].data;
    ASSERT_EQ(init.size(), 148 + c.s1);
    EXPECT_EQ(wg::loadLe32(init.data() + c.s1), c.h1);
    ASSERT_GE(fromB.size(), 1u);
    ASSERT_EQ(fromB[0].data.size(), 92 + c.s2);
    EXPECT_EQ(wg::loadLe32(fromB[0].data.data() + c.s2), c.h2);
    // Everything after the handshake is transport: no junk, no padding, the h4 type.
    for (auto* list : {&fromA, &fromB})
      for (size_t i = list == &fromA ? c.jc + 1 : 1; i < list->size(); ++i) {
        EXPECT_EQ(wg::loadLe32((*list)[i].data.data()), c.h4) << i;
        EXPECT_EQ((*list)[i].data.size() % 16, 0u);
      }
    if (c.h1 <= 4 || c.h2 <= 4 || c.h3 <= 4 || c.h4 <= 4) continue;
    for (auto* list : {&fromA, &fromB}) {
      for (auto& d : *list) {
        if (d.data.size() < 4) continue;
        EXPECT_GT(wg::loadLe32(d.data.data()), 4u) << "a standard type value went out";
      }
    }
  }
}

TEST(Device, MismatchedObfuscationNeverHandshakes) {
  Network net;
  Node a, b;
  a.create(net, 53001);
  b.create(net, 53002);
  ASSERT_FALSE(a.dev->set("private_key=" + a.keys.privHex + "\nlisten_port=53001\nh1=77777\npublic_key=" +
                          b.keys.pubHex + "\nendpoint=127.0.0.1:53002\nallowed_ip=10.0.0.2/32\n"));
  ASSERT_FALSE(b.dev->set("private_key=" + b.keys.privHex + "\nlisten_port=53002\nh1=88888\npublic_key=" +
                          a.keys.pubHex + "\nallowed_ip=10.0.0.1/32\n"));
  ASSERT_FALSE(a.dev->up());
  ASSERT_FALSE(b.dev->up());
  a.tun->inject(ipv4("10.0.0.1", "10.0.0.2", 20));
  ASSERT_TRUE(waitFor([&] { return b.stats().droppedShort.load() >= 1; })) << "b never saw the initiation";
  EXPECT_EQ(b.lastHandshake(), 0);
}

TEST(Device, RefusedConfigurationChangesNothing) {
  Pair p("jc=2\njmin=10\njmax=20\ns1=5\ns2=6\nh1=1000\nh2=2000\nh3=3000\nh4=4000\n");
  std::string before = p.a.get();
  const std::string peer = "public_key=" + p.b.keys.pubHex + "\n";
  const char* texts[] = {
      "jmin=30\n",                          // above jmax
      "jmax=65508\n",                       // junk beyond one datagram
      "s1=65400\n",                         // initiation beyond one datagram
      "s1=0\ns2=56\n",                      // initiation and response of one size
      "h2=1000\n",                          // two kinds with one header
      "h1=4000\n",                          // initiation and transport alike
  };
  for (size_t i = 0; i < std::size(texts); ++i) {
    auto err = p.a.dev->set(std::string("listen_port=51009\nreplace_peers=true\n") + texts[i] + peer +
                            "allowed_ip=10.9.0.0/16\n");
    EXPECT_TRUE(err.is("invalid")) << texts[i] << ": " << base::text(err);
    EXPECT_EQ(p.a.get(), before) << texts[i];
  }
  EXPECT_TRUE(p.a.dev->set("replace_peers=true\nlisten_port=x\n").is("invalid"));
  EXPECT_TRUE(p.a.dev->set("replace_peers=true\nwhat=1\n").is("protocol"));
  EXPECT_EQ(p.a.get(), before);
  p.exchange();
}

TEST(Device, BadDatagramsAreDroppedAndCounted) {
  Pair p;
  p.exchange();
  Datagram transport;
  for (auto& d : p.sentBy(p.a))
    if (d.data.size() > 32 && wg::loadLe32(d.data.data()) == 4) transport = d;
  ASSERT_FALSE(transport.data.empty());
  auto& st = p.b.stats();
  auto to = Network::local(p.b.port);

  // A replayed transport packet.
  p.net.deliver(to, transport.from, transport.data);
  ASSERT_TRUE(waitFor([&] { return st.droppedReplay.load() == 1; }));
  // A tampered one.
  auto bad = transport.data;
  bad[bad.size() - 1] ^= 0x80;
  wg::storeLe64(bad.data() + 8, 1'000'000);
  p.net.deliver(to, transport.from, bad);
  ASSERT_TRUE(waitFor([&] { return st.droppedAuth.load() == 1; }));
  // Unknown receiver index, short and unclassifiable datagrams.
  auto unknown = transport.data;
  wg::storeLe32(unknown.data() + 4, wg::loadLe32(unknown.data() + 4) ^ 0x5a5a5a5a);
  p.net.deliver(to, transport.from, unknown);
  for (size_t n : {0, 1, 4, 31}) p.net.deliver(to, transport.from, std::vector<uint8_t>(n, 4));
  std::vector<uint8_t> junk(148, 0xff);
  p.net.deliver(to, transport.from, junk);
  ASSERT_TRUE(waitFor([&] { return st.droppedUnknownIndex.load() == 1 && st.droppedShort.load() == 5; }));
  // Truncated handshake-sized garbage with the right type fails MAC1.
  std::vector<uint8_t> init(148, 0);
  init[0] = 1;
  p.net.deliver(to, transport.from, init);
  ASSERT_TRUE(waitFor([&] { return st.droppedAuth.load() == 2; }));
  EXPECT_EQ(p.b.tun->written(), 0u);
  p.exchange();  // still fine
}

TEST(Device, CookieReplyUnderLoadThenHandshakeWithMac2) {
  wg::DeviceOptions loaded;
  loaded.underLoadThreshold = 0;  // always under load
  Pair p("", {}, loaded);
  p.a.tun->inject(ipv4("10.0.0.1", "10.0.0.2", 40));
  ASSERT_TRUE(waitFor([&] { return p.b.stats().cookiesSent.load() == 1; }));
  // The cookie is taken; the next initiation carries MAC2 and is answered.
  ASSERT_TRUE(waitFor([&] {
    auto replies = p.sentBy(p.b);
    return !replies.empty() && replies[0].data.size() == 64;
  }));
  auto peer = p.a.dev->lookupPeer(p.b.keys.pub);
  ASSERT_TRUE(peer);
  // Let the cookie reach a's handshake thread before the retry (it has no other visible effect).
  std::this_thread::sleep_for(50ms);
  p.a.dev->allowImmediateInitiation(*peer);
  p.a.dev->sendHandshakeInitiation(*peer, false);
  std::vector<uint8_t> got;
  ASSERT_TRUE(p.b.tun->take(got, 20s)) << "the staged packet never arrived after the cookie round";
  EXPECT_EQ(p.b.stats().cookiesSent.load(), 1u);
}

TEST(Device, FloodOfInitiationsMovesTheResponderToCookies) {
  Pair p;
  std::vector<uint8_t> captured;
  os::Endpoint from;
  p.net.setTap([&](const Datagram& d) {
    if (captured.empty() && d.data.size() == 148) {
      captured = d.data;
      from = d.from;
      return false;
    }
    return true;
  });
  p.a.tun->inject(ipv4("10.0.0.1", "10.0.0.2", 40));
  ASSERT_TRUE(waitFor([&] { return !captured.empty(); }));
  p.net.setTap(nullptr);
  auto to = Network::local(p.b.port);
  for (int i = 0; i < 3000; ++i) p.net.deliver(to, from, captured);
  ASSERT_TRUE(waitFor([&] { return p.b.stats().cookiesSent.load() > 0; })) << "no cookie reply under a flood";
  EXPECT_LE(p.b.stats().handshakesCompleted.load(), 1u);
}

TEST(Device, InitiationLimitAndAllowImmediate) {
  Pair p;
  p.exchange();
  auto peer = p.a.dev->lookupPeer(p.b.keys.pub);
  ASSERT_TRUE(peer);
  EXPECT_FALSE(p.a.dev->lookupPeer(p.a.keys.pub));
  auto& st = p.a.stats();
  uint64_t sent = st.initiationsSent, done = st.handshakesCompleted;
  p.a.dev->sendHandshakeInitiation(*peer, false);
  EXPECT_EQ(st.initiationsSent.load(), sent) << "a second initiation within 5 s";
  p.a.dev->allowImmediateInitiation(*peer);
  p.a.dev->sendHandshakeInitiation(*peer, false);
  EXPECT_EQ(st.initiationsSent.load(), sent + 1);
  ASSERT_TRUE(waitFor([&] { return st.handshakesCompleted.load() == done + 1; }));
  p.exchange();
}

TEST(Device, DownStopsTrafficKeepsConfigurationAndUpHandshakesAtOnce) {
  Pair p("", {}, {}, "persistent_keepalive_interval=25\n");
  // The keepalive peer handshakes on its own after up.
  ASSERT_TRUE(waitFor([&] { return p.a.stats().handshakesCompleted.load() == 1; }));
  std::string before = p.a.get();
  ASSERT_FALSE(p.a.dev->down());
  p.a.tun->inject(ipv4("10.0.0.1", "10.0.0.2", 40));
  ASSERT_TRUE(waitFor([&] { return p.a.stats().droppedDown.load() == 1; }));
  EXPECT_EQ(p.b.tun->written(), 0u);
  EXPECT_NE(p.a.get().find("public_key=" + p.b.keys.pubHex), std::string::npos);
  ASSERT_FALSE(p.a.dev->up());
  ASSERT_TRUE(waitFor([&] { return p.a.stats().handshakesCompleted.load() == 2; }));
  p.exchange();
  EXPECT_FALSE(p.a.dev->bindUpdate());
  p.exchange();
  p.a.dev->close();
  p.a.dev->close();
  EXPECT_TRUE(p.a.dev->set("listen_port=1\n").is("closed"));
}

TEST(Device, ReplacePeersGivesAFreshPeer) {
  Pair p;
  p.exchange();
  auto old = p.a.dev->lookupPeer(p.b.keys.pub);
  Keys other;
  ASSERT_FALSE(p.a.dev->set("replace_peers=true\npublic_key=" + other.pubHex +
                            "\nendpoint=127.0.0.1:51003\nreplace_allowed_ips=true\nallowed_ip=0.0.0.0/0\n"));
  EXPECT_FALSE(p.a.dev->lookupPeer(p.b.keys.pub));
  EXPECT_TRUE(p.a.dev->lookupPeer(other.pub));
  std::string g = p.a.get();
  EXPECT_EQ(g.find("public_key=" + p.b.keys.pubHex), std::string::npos);
  EXPECT_NE(g.find("last_handshake_time_sec=0\n"), std::string::npos);
  // Calls on the handle of a removed peer do nothing harmful.
  p.a.dev->allowImmediateInitiation(*old);
  p.a.dev->sendHandshakeInitiation(*old, false);
  // Back to b with remove and update_only.
  ASSERT_FALSE(p.a.dev->set("public_key=" + other.pubHex + "\nremove=true\npublic_key=" + p.b.keys.pubHex +
                            "\nupdate_only=true\n"));
  EXPECT_FALSE(p.a.dev->lookupPeer(p.b.keys.pub));
  ASSERT_FALSE(p.a.dev->set("public_key=" + p.b.keys.pubHex + "\nendpoint=127.0.0.1:51002\nallowed_ip=10.0.0.0/24\n"));
  p.exchange();
}

TEST(Device, RetriesOnAHandClockUntilGivingUp) {
  wg::ManualClock clock;
  wg::DeviceOptions opt;
  opt.clock = &clock;
  Network net;
  Node a;
  a.create(net, 54001, opt);
  Keys silent;
  ASSERT_FALSE(a.dev->set("private_key=" + a.keys.privHex + "\nlisten_port=54001\npublic_key=" + silent.pubHex +
                          "\nendpoint=127.0.0.1:54002\nallowed_ip=10.0.0.0/24\n"));
  ASSERT_FALSE(a.dev->up());
  a.tun->inject(ipv4("10.0.0.1", "10.0.0.2", 40));
  auto& st = a.stats();
  ASSERT_TRUE(waitFor([&] { return st.initiationsSent.load() == 1; }));
  for (uint64_t n = 2; n <= 20; ++n) {
    clock.advance(4900ms);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(st.initiationsSent.load(), n - 1) << "retry before 5 s";
    clock.advance(450ms);
    ASSERT_TRUE(waitFor([&] { return st.initiationsSent.load() == n; })) << "retry " << n;
  }
  clock.advance(6s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(st.initiationsSent.load(), 20u) << "kept retrying after the attempts ran out";
}

TEST(Device, RekeysAfterTwoMinutesOnAHandClock) {
  // b has a clock of its own that moves only a second. On a clock shared with a, the jump past
  // 120 s also ran out b's 15 s without an answer (b sent last) and b initiated too; crossing
  // initiations are resolved only by the 5 s retries, which a hand clock never reaches.
  wg::ManualClock clock, clockB;
  wg::DeviceOptions opt, optB;
  opt.clock = &clock;
  optB.clock = &clockB;
  Pair p("", opt, optB);
  p.exchange();
  auto& st = p.a.stats();
  // An initiation is counted after its datagram leaves, so its answer may complete first.
  ASSERT_TRUE(waitFor([&] { return st.initiationsSent.load() >= 1; }));
  uint64_t sent = st.initiationsSent;
  clock.advance(wg::kRekeyAfterTime + 1s);
  clockB.advance(1s);
  p.exchange();
  ASSERT_TRUE(waitFor([&] { return st.handshakesCompleted.load() == 2; }))
      << "no rekey after 120 s: a sent " << st.initiationsSent.load() - sent << " initiations, completed "
      << st.handshakesCompleted.load() << "; a dropped auth " << st.droppedAuth.load() << " replay "
      << st.droppedReplay.load() << " queue " << st.droppedQueue.load() << "; b dropped auth "
      << p.b.stats().droppedAuth.load() << ", b completed " << p.b.stats().handshakesCompleted.load()
      << ", b sent " << p.b.stats().initiationsSent.load() << " initiations";
  ASSERT_TRUE(waitFor([&] { return st.initiationsSent.load() >= sent + 1; }));
  EXPECT_EQ(st.initiationsSent.load(), sent + 1);
  EXPECT_EQ(p.b.stats().initiationsSent.load(), 0u) << "b initiated too";
  p.exchange();
}

// The reply to a's first data packet, or b's first data packet arriving after b's handshake
// response, is handled while the sender is still inside its send: the keepalive that it arms
// must survive the sender's own record of the send and go out 10 s later.
TEST(Device, PassiveKeepaliveSurvivesAReplyHandledDuringTheSend) {
  enum class Held { DataOfA, ResponseOfB };
  for (Held held : {Held::DataOfA, Held::ResponseOfB}) {
    SCOPED_TRACE(held == Held::DataOfA ? "a's data" : "b's response");
    wg::ManualClock clockA, clockB;
    wg::DeviceOptions optA, optB;
    optA.clock = &clockA;
    optB.clock = &clockB;
    optA.workers = optB.workers = 4;  // one stays blocked in the hook
    std::atomic<bool> fired{false}, handled{false};  // outlive the devices, whose threads see them
    Pair p("", optA, optB);
    Node& sender = held == Held::DataOfA ? p.a : p.b;
    wg::ManualClock& senderClock = held == Held::DataOfA ? clockA : clockB;
    auto ping = ipv4("10.0.0.1", "10.0.0.2", 100);
    auto pong = ipv4("10.0.0.2", "10.0.0.1", 100, 0x33);
    sender.setAfterSend([&](std::span<const uint8_t> d) {
      bool want = held == Held::DataOfA ? d.size() > wg::kTransportMinSize && d[0] == 4
                                        : d.size() == wg::kResponseSize && d[0] == 2;
      if (!want || fired.exchange(true)) return;
      std::vector<uint8_t> got;
      if (held == Held::DataOfA) {
        // b gets a's packet and answers; a has handled the answer once it reaches a's TUN.
        if (!p.b.tun->take(got, 20s) || got != ping) return;
        p.b.tun->inject(pong);
        handled = p.a.tun->take(got, 20s) && got == pong;
      } else {
        // a completes the handshake and sends the packet it held; b has handled it once it is on b's TUN.
        handled = p.b.tun->take(got, 20s) && got == ping;
      }
    });
    p.a.tun->inject(ping);
    ASSERT_TRUE(waitFor([&] { return handled.load(); })) << "the reply was not handled during the send";
    size_t before = p.sentBy(sender).size();
    senderClock.advance(wg::kKeepaliveTimeout + 1ms);
    auto keepalives = [&] {
      size_t n = 0;
      auto all = p.sentBy(sender);
      for (size_t i = before; i < all.size(); ++i) n += all[i].data.size() == wg::kTransportMinSize;
      return n;
    };
    EXPECT_TRUE(waitFor([&] { return keepalives() == 1; })) << "no passive keepalive 10 s after the reply";
    sender.setAfterSend(nullptr);
  }
}

// An initiator outside any device, so a test can send fresh initiations from any address and
// take the cookies a responder sends there.
struct Initiator {
  wg::noise::Identity id;
  wg::noise::Handshake hs;
  wg::CookieGenerator cookies;
  os::Endpoint at;
  int64_t unixNanos = 1'700'000'000'000'000'000;
  uint32_t index = 1;

  Initiator(const Keys& k, const std::array<uint8_t, 32>& responder, os::Endpoint from) : at(from) {
    auto priv = base::hexDecode(k.privHex);
    std::memcpy(id.privateKey.data(), priv->data(), 32);
    id.publicKey = k.pub;
    id.set = true;
    hs.remoteStatic = responder;
    hs.precompute(id);
    cookies.setPeerKey(responder);
  }
  // A fresh initiation with MAC1, and MAC2 once a cookie was taken.
  std::vector<uint8_t> initiation(wg::Nanos now) {
    std::vector<uint8_t> m(wg::kInitiationSize);
    uint8_t ts[12];
    unixNanos += 1'000'000'000;  // each newer than the last
    wg::noise::tai64n(ts, unixNanos);
    EXPECT_TRUE(wg::noise::createInitiation(id, hs, wg::kTypeInitiation, index++, ts, m.data()));
    cookies.addMacs(m, now);
    return m;
  }
};

TEST(Device, UnderLoadEachProvenAddressGetsItsBudget) {
  wg::ManualClock clock;
  wg::DeviceOptions opt;
  opt.clock = &clock;
  opt.underLoadThreshold = 0;  // always under load
  Network net;
  std::mutex mu;
  std::vector<Datagram> fromB;
  net.setTap([&](const Datagram& d) {
    std::lock_guard lk(mu);
    fromB.push_back(d);
    return true;
  });
  Node b;
  b.create(net, 55002, opt);
  Keys kx, ky;
  ASSERT_FALSE(b.dev->set("private_key=" + b.keys.privHex + "\nlisten_port=55002\npublic_key=" + kx.pubHex +
                          "\nallowed_ip=10.0.0.1/32\npublic_key=" + ky.pubHex + "\nallowed_ip=10.0.0.3/32\n"));
  ASSERT_FALSE(b.dev->up());
  os::Endpoint ax = Network::local(40001), ay;
  ax.addr[0] = 10, ax.addr[1] = 9, ax.addr[3] = 1;
  ay.v6 = true, ay.addr[0] = 0x20, ay.addr[1] = 0x01, ay.addr[15] = 7, ay.port = 40001;
  Initiator x(kx, b.keys.pub, ax), y(ky, b.keys.pub, ay);
  auto to = Network::local(b.port);
  auto repliesTo = [&](const os::Endpoint& e, size_t size) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& d : fromB) n += d.to == e && d.data.size() == size;
    return n;
  };
  auto& st = b.stats();

  // Without MAC2 each address gets a cookie; with it the next initiations carry a valid MAC2.
  for (Initiator* i : {&x, &y}) {
    net.deliver(to, i->at, i->initiation(clock.now()));
    ASSERT_TRUE(waitFor([&] { return repliesTo(i->at, wg::kCookieReplySize) == 1; })) << "no cookie reply";
    std::lock_guard lk(mu);
    for (auto& d : fromB)
      if (d.to == i->at) {
        ASSERT_TRUE(i->cookies.consumeReply(d.data.data(), clock.now()));
      }
  }

  // Twenty at one instant from x: the burst of five reaches the handshake (one answered, the
  // others within the per-peer spacing), fifteen are refused without a reply.
  for (int k = 0; k < 20; ++k) net.deliver(to, x.at, x.initiation(clock.now()));
  auto settled = [&](uint64_t n) {
    return waitFor([&] { return st.droppedRateLimit + st.droppedAuth + repliesTo(x.at, wg::kResponseSize) >= n; });
  };
  ASSERT_TRUE(settled(20));
  EXPECT_EQ(st.droppedRateLimit.load(), 15u);
  EXPECT_EQ(repliesTo(x.at, wg::kResponseSize), 1u);
  EXPECT_EQ(st.droppedAuth.load(), 4u);
  EXPECT_EQ(st.cookiesSent.load(), 2u) << "a refused message got a cookie instead";

  // y is served at the same instant; x is still refused.
  net.deliver(to, y.at, y.initiation(clock.now()));
  ASSERT_TRUE(waitFor([&] { return repliesTo(y.at, wg::kResponseSize) == 1; })) << "y not served beside x's flood";
  net.deliver(to, x.at, x.initiation(clock.now()));
  ASSERT_TRUE(settled(21));
  EXPECT_EQ(st.droppedRateLimit.load(), 16u);

  // 50 ms later x has one message's worth again.
  clock.advance(50ms);
  net.deliver(to, x.at, x.initiation(clock.now()));
  ASSERT_TRUE(waitFor([&] { return repliesTo(x.at, wg::kResponseSize) == 2; })) << "x's budget never refilled";
  EXPECT_EQ(st.droppedRateLimit.load(), 16u);
}

TEST(Device, FwmarkReachesTheBindOnChangeAndARefusedOneChangesNothing) {
  Pair p;
  Marks& marks = *p.a.marks;
  const std::string peer = "public_key=" + p.b.keys.pubHex + "\n";
  // wg(8) sends the mark in decimal; get gives it back the same way.
  ASSERT_FALSE(p.a.dev->set("fwmark=81\n"));
  ASSERT_FALSE(p.a.dev->set("fwmark=81\n"));
  EXPECT_EQ(marks.get(), std::vector<uint32_t>{81}) << "an unchanged mark was applied again";
  EXPECT_NE(p.a.get().find("\nfwmark=81\n"), std::string::npos);

  std::string before = p.a.get();
  // The bind refuses (no privilege for it): the error as the system worded it, nothing changed.
  marks.refuse("fwmark: operation not permitted");
  auto err = p.a.dev->set("listen_port=51009\nfwmark=4294967295\nreplace_peers=true\n" + peer +
                          "allowed_ip=10.9.0.0/16\n");
  EXPECT_EQ(base::text(err), "fwmark: operation not permitted");
  EXPECT_EQ(wg::uapiErrno(err), 1);
  EXPECT_EQ(p.a.get(), before);
  // An unchanged mark is never asked for, so a set that repeats it works on any system.
  EXPECT_FALSE(p.a.dev->set("fwmark=81\n"));
  marks.refuse("");

  // The new port is taken after the mark went to the sockets: the old mark comes back.
  EXPECT_TRUE(p.a.dev->set("fwmark=82\nlisten_port=51002\n").is("in use"));
  EXPECT_EQ(marks.get(), (std::vector<uint32_t>{81, 82, 81}));
  EXPECT_EQ(p.a.get(), before);

  ASSERT_FALSE(p.a.dev->set("fwmark=0\n"));
  EXPECT_EQ(p.a.get().find("fwmark="), std::string::npos);
  marks.refuse("fwmark: not supported on this system");
  EXPECT_FALSE(p.a.dev->set("fwmark=0\nlisten_port=51001\n")) << "an unmarked device refused fwmark=0";
  p.exchange();
}

}  // namespace
