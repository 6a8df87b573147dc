#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>

#include "base/ipaddr.h"
#include "client/filter/filter.h"
#include "client/settings.h"
#include "tests/filter/fake_tun.h"
#include "tests/filter/packets.h"
#include "tests/support/log_capture.h"

using namespace client;
using fx::Bytes;
using testing_support::LogCapture;

namespace {

uint32_t A(const char* t) { return *base::parseIPv4(t); }

// Upstream servers that answer every query with a scripted message per endpoint.
class ScriptedUdp : public os::DnsUdp {
 public:
  std::map<std::string, Bytes> replies;
  std::mutex mu;
  std::vector<std::string> asked;
  std::vector<uint8_t> exchange(const std::string& endpoint, std::span<const uint8_t>,
                                std::chrono::steady_clock::time_point, const os::Cancel&) override {
    std::lock_guard<std::mutex> g(mu);
    asked.push_back(endpoint);
    auto it = replies.find(endpoint);
    return it == replies.end() ? Bytes{} : it->second;
  }
  std::vector<std::string> endpoints() {
    std::lock_guard<std::mutex> g(mu);
    return asked;
  }
};

// The engine's side: a batch of buffers with headroom before each packet.
struct Batch {
  static constexpr size_t offset = 16;
  std::vector<Bytes> store = std::vector<Bytes>(8, Bytes(offset + 1600));
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> sizes = std::vector<size_t>(8);
  Batch() {
    for (auto& b : store) bufs.emplace_back(b);
  }
  Bytes packet(size_t i) const { return Bytes(store[i].begin() + offset, store[i].begin() + std::ptrdiff_t(offset + sizes[i])); }
};

Bytes queryTo(std::string_view name, uint16_t type, uint16_t id = 0x1111, const char* dst = "10.97.0.53",
              uint8_t proto = 17, uint16_t port = 53) {
  return fx::ipv4("10.96.0.2", dst, proto, fx::udp(50000 + id % 1000, port, fx::query(name, type, id)));
}

Bytes ipv6Tcp(size_t total) {
  Bytes p(total);
  p[0] = 0x60;
  fx::put16(&p[4], uint16_t(total - 40));
  p[6] = 6;
  p[7] = 64;
  auto s = base::parseIPv6("2001:db8::5"), d = base::parseIPv6("2001:db8::9");
  std::copy(s->begin(), s->end(), p.begin() + 8);
  std::copy(d->begin(), d->end(), p.begin() + 24);
  return p;
}

// An answer packet from 10.97.0.53 to the querier: checks and returns its DNS message.
Bytes answerFromSteering(const Bytes& p, uint16_t wantPort) {
  EXPECT_EQ(fx::be32(&p[12]), A("10.97.0.53"));
  EXPECT_EQ(fx::be32(&p[16]), A("10.96.0.2"));
  EXPECT_EQ(fx::be16(&p[20]), 53);
  EXPECT_EQ(fx::be16(&p[22]), wantPort);
  EXPECT_TRUE(fx::ipv4HeaderOK(p));
  EXPECT_TRUE(fx::transportOK(p));
  return Bytes(p.begin() + 28, p.end());
}

class Filter : public ::testing::Test {
 protected:
  LogCapture log;
  std::shared_ptr<ScriptedUdp> udp = std::make_shared<ScriptedUdp>();
  fx::FakeTun* inner = nullptr;
  // Push callbacks run on tasks that may outlive the device: they own what they touch.
  struct Pushes {
    std::mutex mu;
    std::vector<Bytes> bodies;
    size_t count() {
      std::lock_guard<std::mutex> g(mu);
      return bodies.size();
    }
  };
  std::shared_ptr<Pushes> pushes = std::make_shared<Pushes>();
  std::unique_ptr<filterTUN> dev;

  void SetUp() override {
    auto fake = std::make_unique<fx::FakeTun>();
    inner = fake.get();
    dev = std::make_unique<filterTUN>(std::move(fake), std::vector<std::string>{"example.org", "listed.net."},
                                      std::vector<std::string>{"192.0.2.53"},
                                      [sink = pushes](std::vector<uint8_t> body) {
                                        std::lock_guard<std::mutex> g(sink->mu);
                                        sink->bodies.push_back(std::move(body));
                                      },
                                      Upstream{udp, std::chrono::seconds(8)});
  }
  int read(Batch& b) {
    auto r = dev->read(b.bufs, b.sizes, Batch::offset);
    EXPECT_TRUE(r.ok()) << base::text(r.err);
    return r.value;
  }
};

}  // namespace

TEST_F(Filter, MixedBatchKeepsOnlyTheOrdinaryPacket) {
  std::string fake = assignFake("93.184.216.34");
  udp->replies["192.0.2.53:53"] = fx::answer("plain.example.com", typeA, {{fx::ptr(), typeA, 600, fx::ip4("198.51.100.20")}}, {}, {}, 0x2222);
  Bytes tcp = fx::ipv4("10.96.0.2", fake, 6, fx::tcp(40000, 443, 1000));
  inner->push({queryTo("plain.example.com", typeA, 0x2222), ipv6Tcp(60), tcp});
  Batch b;
  ASSERT_EQ(read(b), 1);
  Bytes out = b.packet(0);
  ASSERT_EQ(out.size(), tcp.size());
  EXPECT_EQ(fx::be32(&out[16]), A("93.184.216.34"));
  EXPECT_TRUE(fx::ipv4HeaderOK(out));
  EXPECT_TRUE(fx::transportOK(out));

  // The refusal and the direct answer arrive from their tasks.
  ASSERT_TRUE(inner->waitWritten(2));
  Bytes refusal, direct;
  for (auto& w : inner->written()) (w[0] >> 4 == 6 ? refusal : direct) = w;
  ASSERT_EQ(refusal.size(), 96u);
  EXPECT_TRUE(fx::icmpv6OK(refusal));
  Bytes msg = answerFromSteering(direct, 50000 + 0x2222 % 1000);
  EXPECT_EQ(answerIPv4(msg), std::vector<std::string>{"198.51.100.20"});
  EXPECT_EQ(fx::ttlsOf(msg, 1), std::vector<uint32_t>{3});
  EXPECT_TRUE(LogCapture::eventually([&] { return log.has("dns.direct name=plain.example.com ip=198.51.100.20"); }));
  EXPECT_EQ(log.with("ipv6.drop"), std::vector<std::string>{"ipv6.drop"});
  EXPECT_EQ(udp->endpoints(), std::vector<std::string>{"192.0.2.53:53"});
}

TEST_F(Filter, BatchOfOnlyQueriesIsNeverReturned) {
  inner->push({queryTo("x.example.org", typeAAAA, 1), queryTo("_ldap._tcp.corp", 33, 2)});
  inner->push({queryTo("y.example.org", typeHTTPS, 3)});
  Bytes udpPkt = fx::ipv4("10.96.0.2", "198.51.100.9", 17, fx::udp(1, 2, Bytes(20, 7)));
  inner->push({udpPkt});
  Batch b;
  ASSERT_EQ(read(b), 1);
  EXPECT_EQ(b.packet(0), udpPkt);
  EXPECT_EQ(inner->readCalls(), 3);
  EXPECT_EQ(inner->written().size(), 3u);  // three empty answers, injected on the reading thread
}

TEST_F(Filter, ListedNames) {
  Bytes a = queryTo("WWW.Example.org", typeA, 0x0a0a);
  inner->push({a, queryTo("www.example.org", typeAAAA, 0x0b0b), queryTo("www.example.org", typeHTTPS, 0x0c0c),
               queryTo("listed.net", 15, 0x0d0d)});
  Batch b;
  ASSERT_EQ(read(b), 1);
  Bytes out = b.packet(0);
  EXPECT_EQ(fx::be32(&out[16]), A("10.97.0.1"));
  EXPECT_TRUE(std::equal(out.begin() + 28, out.end(), a.begin() + 28));
  EXPECT_TRUE(fx::ipv4HeaderOK(out));
  EXPECT_TRUE(fx::transportOK(out));
  EXPECT_TRUE(log.has("dns.ask name=WWW.Example.org"));

  // AAAA, HTTPS and MX for listed names: empty answers at once, in order.
  auto w = inner->written();
  ASSERT_EQ(w.size(), 3u);
  uint16_t ids[] = {0x0b0b, 0x0c0c, 0x0d0d};
  for (size_t i = 0; i < 3; ++i) {
    Bytes msg = answerFromSteering(w[i], 50000 + ids[i] % 1000);
    EXPECT_EQ(fx::be16(&msg[0]), ids[i]);
    EXPECT_EQ(fx::be16(&msg[2]), 0x8180);
    EXPECT_EQ(fx::be16(&msg[6]), 0);
  }
  EXPECT_TRUE(udp->endpoints().empty());
}

TEST_F(Filter, UnlistedTxtIsResolvedDirectlyAndReverseNamesAnsweredEmpty) {
  udp->replies["192.0.2.53:53"] = fx::answer("plain.example.com", 16, {{fx::ptr(), 16, 86400, Bytes{4, 't', 'e', 'x', 't'}},
                                                                       {fx::ptr(), 16, 2, Bytes{1, 'x'}}});
  inner->push({queryTo("plain.example.com", 16, 7), queryTo("4.3.2.1.in-addr.arpa", 12, 8)});
  inner->push({fx::ipv4("10.96.0.2", "198.51.100.9", 17, fx::udp(1, 2, Bytes(20, 7)))});
  Batch b;
  ASSERT_EQ(read(b), 1);
  ASSERT_TRUE(inner->waitWritten(2));
  auto w = inner->written();
  ASSERT_EQ(w.size(), 2u);
  // The reading thread writes the empty answer and a task the resolved one: either may come first.
  if (fx::be16(&w[0][22]) == 50007) std::swap(w[0], w[1]);
  Bytes ptrAnswer = answerFromSteering(w[0], 50008);
  EXPECT_EQ(fx::be16(&ptrAnswer[6]), 0);
  Bytes txt = answerFromSteering(w[1], 50007);
  EXPECT_EQ(fx::be16(&txt[6]), 2);
  EXPECT_EQ(fx::ttlsOf(txt, 2), (std::vector<uint32_t>{3, 2}));
  EXPECT_TRUE(LogCapture::eventually([&] { return log.has("dns.direct name=plain.example.com empty=1"); }));
  EXPECT_EQ(udp->endpoints(), std::vector<std::string>{"192.0.2.53:53"});
}

TEST_F(Filter, OtherTrafficToTheSteeringResolverIsDropped) {
  Bytes answer = queryTo("a.org", typeA, 9);
  answer[30] |= 0x80;
  fx::put16(&answer[26], 0);
  inner->push({queryTo("a.org", typeA, 1, "10.97.0.53", 17, 5353),
               fx::ipv4("10.96.0.2", "10.97.0.53", 6, fx::tcp(40000, 53, 30)), answer});
  Bytes ok = fx::ipv4("10.96.0.2", "10.97.0.1", 17, fx::udp(1, 53, fx::query("a.org", 1)));
  inner->push({ok});
  Batch b;
  ASSERT_EQ(read(b), 1);
  EXPECT_EQ(b.packet(0), ok);
  EXPECT_TRUE(inner->written().empty());
  EXPECT_TRUE(udp->endpoints().empty());
}

TEST_F(Filter, FailedDirectQueryIsLoggedAndUnanswered) {
  inner->push({queryTo("nowhere.example.com", typeA, 5)});
  inner->push({fx::ipv4("10.96.0.2", "198.51.100.9", 17, fx::udp(1, 2, Bytes(20, 7)))});
  Batch b;
  ASSERT_EQ(read(b), 1);
  EXPECT_TRUE(LogCapture::eventually([&] { return log.has("dns.fail name=nowhere.example.com"); }));
  EXPECT_TRUE(inner->written().empty());
}

TEST_F(Filter, QueryNameCannotForgeLogLines) {
  // Any local process may ask 10.97.0.53; a label holding a line feed stays inside its event.
  inner->push({queryTo("evil\n2026-03-01T08:15:42Z svc.start build=86", typeA, 6)});
  inner->push({fx::ipv4("10.96.0.2", "198.51.100.9", 17, fx::udp(1, 2, Bytes(20, 7)))});
  Batch b;
  ASSERT_EQ(read(b), 1);
  EXPECT_TRUE(LogCapture::eventually([&] { return !log.with("dns.fail").empty(); }));
  EXPECT_EQ(log.with("dns.fail"), std::vector<std::string>{"dns.fail name=evil\\n2026-03-01T08:15:42Z svc.start build=86"});
  EXPECT_TRUE(log.with("svc.start").empty());
}

#if defined(__linux__)
namespace {

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Upstream servers that hold every query until released, then answer it.
class GatedUdp : public os::DnsUdp {
 public:
  std::vector<uint8_t> exchange(const std::string&, std::span<const uint8_t> q, std::chrono::steady_clock::time_point deadline,
                                const os::Cancel& cancel) override {
    std::unique_lock<std::mutex> l(mu_);
    while (!open_ && !cancel.cancelled() && std::chrono::steady_clock::now() < deadline)
      cv_.wait_for(l, std::chrono::milliseconds(20));
    if (!open_) return {};
    Bytes a(q.begin(), q.end());
    a[2] |= 0x80;
    return a;
  }
  void open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace

TEST_F(Filter, FloodsOfQueriesAndPushesKeepTheThreadCountFlat) {
  settings().pushKey = fx::testPushKey();
  auto gated = std::make_shared<GatedUdp>();
  // The push handler may outlive the device: it owns what it touches.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> delivered{0};
  };
  auto gate = std::make_shared<Gate>();
  auto flooded = std::make_unique<fx::FakeTun>();
  auto* raw = flooded.get();
  filterTUN d(std::move(flooded), {"example.org"}, {"192.0.2.53"},
              [gate](std::vector<uint8_t>) {
                std::unique_lock<std::mutex> l(gate->mu);
                gate->cv.wait(l, [&] { return gate->open; });
                ++gate->delivered;
              },
              Upstream{gated, std::chrono::seconds(60)});
  const size_t before = threadCount(), limit = before + 40;
  size_t most = before;
  auto sample = [&] {
    most = std::max(most, threadCount());
    return most <= limit;
  };

  // 100,000 direct queries while every upstream answer is held back.
  Bytes v4 = fx::ipv4("10.96.0.2", "198.51.100.9", 17, fx::udp(1, 2, Bytes(20, 7)));
  std::vector<Bytes> batch;
  for (int i = 0; i < 7; ++i) batch.push_back(queryTo("flood.example.com", typeA, uint16_t(i)));
  batch.push_back(v4);
  const int queries = 100000, reads = (queries + 6) / 7;
  int done = 0;
  for (; done < reads; ++done) {
    raw->push(batch);
    Batch b;
    ASSERT_EQ(d.read(b.bufs, b.sizes, Batch::offset).value, 1) << "read " << done;
    if (done % 64 == 0 && !sample()) break;
  }
  sample();

  // And a flood of pushes while the engine's handler is busy.
  Bytes pushPkt = fx::ipv4("10.97.0.1", "10.96.0.2", 17, fx::udp(4000, 37641, fx::testPushMessage()));
  Bytes store(Batch::offset + pushPkt.size());
  std::copy(pushPkt.begin(), pushPkt.end(), store.begin() + Batch::offset);
  std::span<uint8_t> one[1] = {store};
  const int pushes = 10000;
  int written = 0;
  for (; written < pushes && most <= limit; ++written) {
    ASSERT_EQ(d.write(one, Batch::offset).value, 1);
    if (written % 64 == 0) sample();
  }
  gated->open();
  {
    std::lock_guard<std::mutex> g(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  ASSERT_LE(most, limit) << "threads grew from " << before << " to " << most << " after " << done << " reads and " << written << " pushes";
  ASSERT_EQ(done, reads);

  // Past the queues the work is dropped and counted; what was taken is still done.
  auto drops = d.dropped();
  EXPECT_GT(drops.direct, uint64_t(queries) - 300);
  EXPECT_GT(drops.pushes, uint64_t(pushes) - 100);
  const size_t answered = size_t(reads) * 7 - drops.direct;
  EXPECT_TRUE(LogCapture::eventually([&] { return raw->written().size() == answered; }))
      << raw->written().size() << " of " << answered << " direct answers";
  EXPECT_TRUE(LogCapture::eventually([&] { return gate->delivered.load() == int(pushes - drops.pushes); }))
      << gate->delivered.load() << " of " << pushes - drops.pushes << " pushes delivered";
  settings().pushKey = "";
}
#endif

TEST_F(Filter, OnlyTheFirstIpv6PacketIsLogged) {
  Bytes v4 = fx::ipv4("10.96.0.2", "198.51.100.9", 17, fx::udp(1, 2, Bytes(20, 7)));
  for (int i = 0; i < 3; ++i) {
    inner->push({ipv6Tcp(44), v4});
    Batch b;
    ASSERT_EQ(read(b), 1);
    EXPECT_EQ(b.packet(0), v4);
  }
  ASSERT_TRUE(inner->waitWritten(3));
  for (auto& w : inner->written()) EXPECT_EQ(w.size(), 92u);
  EXPECT_EQ(log.with("ipv6.drop").size(), 1u);
}

TEST_F(Filter, WriteTakesOutPushesAndRewritesAnswersAndReplies) {
  settings().pushKey = fx::testPushKey();
  std::string fake = assignFake("93.184.216.35");
  Bytes pushPkt = fx::ipv4("10.97.0.1", "10.96.0.2", 17, fx::udp(4000, 37641, fx::testPushMessage()));
  Bytes exit = fx::ipv4("10.97.0.1", "10.96.0.2", 17,
                        fx::udp(53, 50123, fx::answer("www.example.org", typeA, {{fx::ptr(), typeA, 60, fx::ip4("93.184.216.99")}})));
  size_t exitLen = exit.size();
  exit.resize(exit.size() + 9, 0xaa);
  Bytes reply = fx::ipv4("93.184.216.35", "10.96.0.2", 6, fx::tcp(443, 40000, 700));
  std::vector<Bytes> store;
  for (auto* p : {&pushPkt, &exit, &reply}) {
    Bytes b(Batch::offset + p->size());
    std::copy(p->begin(), p->end(), b.begin() + Batch::offset);
    store.push_back(b);
  }
  store.push_back(Bytes(Batch::offset));  // offset at the very end: passed on as it is
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  auto r = dev->write(bufs, Batch::offset);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.value, 4);
  auto w = inner->written();
  ASSERT_EQ(w.size(), 3u);
  ASSERT_EQ(w[0].size(), exitLen);
  Bytes msg = answerFromSteering(w[0], 50123);
  auto ips = answerIPv4(msg);
  ASSERT_EQ(ips.size(), 1u);
  EXPECT_TRUE(inPool(A(ips[0].c_str())));
  EXPECT_EQ(fx::be32(&w[1][12]), A(fake.c_str()));
  EXPECT_TRUE(fx::ipv4HeaderOK(w[1]));
  EXPECT_TRUE(fx::transportOK(w[1]));
  EXPECT_TRUE(w[2].empty());
  EXPECT_TRUE(LogCapture::eventually([&] { return pushes->count() == 1; }));
  EXPECT_EQ(pushes->bodies[0], Bytes{0x72});

  // A batch of nothing but a push never reaches the device; with an inner failure the push
  // still counts as written and the error comes back.
  int calls = inner->writeCalls();
  std::span<uint8_t> one[1] = {store[0]};
  r = dev->write(one, Batch::offset);
  EXPECT_EQ(r.value, 1);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(inner->writeCalls(), calls);
  inner->failWrites(base::fail("closed"));
  std::span<uint8_t> two[2] = {store[0], store[2]};
  r = dev->write(two, Batch::offset);
  EXPECT_EQ(r.value, 2);
  EXPECT_TRUE(r.err.is("closed"));
  std::span<uint8_t> plain[1] = {store[2]};
  r = dev->write(plain, Batch::offset);
  EXPECT_EQ(r.value, 0);
  EXPECT_TRUE(r.err.is("closed"));
  EXPECT_TRUE(LogCapture::eventually([&] { return pushes->count() == 3; }));
  settings().pushKey = "";
}

TEST_F(Filter, KeptPacketNeverWritesPastAShortSlot) {
  // Slot 0 ends before the offset, so it holds no packet; the packet of slot 1 is kept and must
  // not be copied past slot 0's end. The bytes after that end belong to someone else.
  Bytes mem(Batch::offset + 1600, 0xee);
  Bytes second(Batch::offset + 1600);
  std::vector<std::span<uint8_t>> bufs = {std::span<uint8_t>(mem.data(), Batch::offset / 2), std::span<uint8_t>(second)};
  std::vector<size_t> sizes(2);
  Bytes v4 = fx::ipv4("10.96.0.2", "198.51.100.9", 17, fx::udp(1, 2, Bytes(20, 7)));
  inner->push({Bytes(1), v4});
  auto r = dev->read(bufs, sizes, Batch::offset);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value, 1);
  EXPECT_EQ(sizes[0], 0u);  // nothing fits: an empty packet, which the engine drops
  EXPECT_TRUE(std::all_of(mem.begin() + Batch::offset / 2, mem.end(), [](uint8_t b) { return b == 0xee; }));
}

TEST_F(Filter, PassesTheRestToTheAdapterAndReadErrorsBack) {
  EXPECT_EQ(*dev->mtu(), 1280);
  EXPECT_EQ(*dev->name(), "fake0");
  EXPECT_EQ(dev->batchSize(), 8);
  EXPECT_FALSE(dev->close());
  Batch b;
  auto r = dev->read(b.bufs, b.sizes, Batch::offset);
  EXPECT_TRUE(r.err.is("closed"));
}
