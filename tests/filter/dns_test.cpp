#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/ipaddr.h"
#include "client/filter/dns.h"
#include "client/log.h"
#include "os/file.h"
#include "tests/filter/packets.h"
#include "tests/support/temp_dir.h"

using namespace client;
using fx::Bytes;

namespace {
uint32_t A(const char* t) { return *base::parseIPv4(t); }
Bytes queryPacket(std::string_view qname, uint16_t type, const char* dst = "10.97.0.53", uint16_t dport = 53) {
  return fx::ipv4("10.96.0.2", dst, 17, fx::udp(51000, dport, fx::query(qname, type)));
}
std::string labels(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? ".l" : "l") + std::to_string(i);
  return s;
}
}  // namespace

TEST(Names, ServiceNames) {
  struct {
    const char* name;
    bool service;
  } cases[] = {
      {"_ldap._tcp.example.org", true}, {"x._domainkey.example.org", true}, {"1.0.0.10.in-addr.arpa", true},
      {"printer.local", true},          {"PRINTER.LOCAL", true},            {"arpa", false},
      {".arpa", true},                  {"", false},                        {"example.org", false},
      {"my_host.example.org", false},   {"local", false},                   {"x.ip6.ARPA", true},
  };
  for (const auto& c : cases) EXPECT_EQ(serviceName(c.name), c.service) << c.name;
}

TEST(Names, ListedAndItsHashedForm) {
  std::vector<std::string> suffixes = {"example.org", "", "Sub.Other.NET.", ".", "ДОМЕН.РФ"};
  struct {
    const char* name;
    bool listed;
  } cases[] = {
      {"Example.ORG.", true},    {"example.org", true},   {"a.b.example.org", true}, {"badexample.org", false},
      {"org", false},            {"x.sub.other.net", true}, {"other.net", false},      {"", false},
      {".", false},              {"example.org..", false}, {"a..example.org", true},  {"EXAMPLE.org.", true},
      // A name sent as UTF-8 rather than punycode takes Unicode's case.
      {"Www.Домен.рф.", true},   {"домен.рф", true},       {"xдомен.рф", false},
  };
  SuffixSet set(suffixes);
  std::string low;
  for (const auto& c : cases) {
    EXPECT_EQ(listed(c.name, suffixes), c.listed) << c.name;
    lowerName(c.name, low);
    EXPECT_EQ(set.contains(low), c.listed) << c.name;
  }
  EXPECT_FALSE(listed("example.org", {}));
  EXPECT_FALSE(SuffixSet({}).contains("example.org"));
}

TEST(Query, RecognisedOnlyForTheSteeringResolver) {
  auto ok = queryPacket("Example.ORG", typeA);
  auto q = dnsQuery(ok);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->name, "Example.ORG");
  EXPECT_EQ(q->message.data(), ok.data() + 28);  // a view, not a copy
  EXPECT_EQ(questionType(q->message), typeA);

  struct {
    const char* what;
    Bytes packet;
  } bad[] = {
      {"other destination", queryPacket("a.org", typeA, "10.97.0.1")},
      {"other port", queryPacket("a.org", typeA, "10.97.0.53", 5353)},
      {"tcp", fx::ipv4("10.96.0.2", "10.97.0.53", 6, fx::tcp(1, 53, 20))},
      {"short message", fx::ipv4("10.96.0.2", "10.97.0.53", 17, fx::udp(1, 53, Bytes(11, 0)))},
      {"answer", [] { auto p = queryPacket("a.org", typeA); p[30] |= 0x80; return p; }()},
      {"32 labels", queryPacket(labels(32), typeA)},
      {"header length 16", [] { auto p = queryPacket("a.org", typeA); p[0] = 0x44; return p; }()},
      {"version 6", [] { auto p = queryPacket("a.org", typeA); p[0] = 0x65; return p; }()},
      {"27 bytes", Bytes(27, 0x45)},
  };
  for (auto& c : bad) EXPECT_FALSE(dnsQuery(c.packet)) << c.what;
  auto p31 = queryPacket(labels(31), typeA);
  ASSERT_TRUE(dnsQuery(p31));
  EXPECT_EQ(dnsQuery(p31)->name, labels(31));
}

TEST(Query, QuestionNameWalk) {
  auto withName = [](const Bytes& encoded) {
    Bytes m(12 + encoded.size());
    std::copy(encoded.begin(), encoded.end(), m.begin() + 12);
    return m;
  };
  EXPECT_EQ(questionName(withName({0, 0, 1, 0, 1})), std::string(""));
  EXPECT_EQ(questionName(withName({1, 'a', 2, 'b', 'c', 0})), std::string("a.bc"));
  EXPECT_FALSE(questionName(withName({1, 'a', 0xC0, 12})));  // compression pointer
  EXPECT_FALSE(questionName(withName({64, 'a', 0})));        // reserved label type
  EXPECT_FALSE(questionName(withName({5, 'a', 'b'})));       // label past the end
  EXPECT_FALSE(questionName(withName({1, 'a'})));            // no terminator
  EXPECT_FALSE(questionName(Bytes(11, 0)));
  EXPECT_EQ(questionType(withName({1, 'a', 0, 0})), 0);      // one byte of QTYPE
  EXPECT_EQ(questionType(withName({1, 'a', 0, 0, 16})), 16);
  // The name skip (unlike questionName) accepts a pointer.
  EXPECT_EQ(questionType(withName({1, 'a', 0xC0, 12, 0, 28})), 28);
  EXPECT_EQ(questionType(withName({1, 'a', 0xC0})), 0);
}

TEST(Answer, EmptyNoDataEndsAfterTheQuestion) {
  Bytes q = fx::query("example.org", typeAAAA, 0x4242);
  size_t end = q.size();
  fx::put16(&q[10], 1);
  Bytes edns = {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0};
  q.insert(q.end(), edns.begin(), edns.end());
  auto a = emptyNoData(q);
  ASSERT_EQ(a.size(), end);
  EXPECT_EQ(fx::be16(&a[0]), 0x4242);
  EXPECT_EQ(fx::be16(&a[2]), 0x8180);
  EXPECT_EQ(fx::be16(&a[4]), 1);
  EXPECT_EQ(fx::be16(&a[6]), 0);
  EXPECT_EQ(fx::be16(&a[8]), 0);
  EXPECT_EQ(fx::be16(&a[10]), 0);
  EXPECT_TRUE(std::equal(a.begin() + 12, a.end(), q.begin() + 12));
  EXPECT_TRUE(emptyNoData(Bytes(q.begin(), q.begin() + std::ptrdiff_t(end - 1))).empty());
  EXPECT_TRUE(emptyNoData(Bytes(11, 0)).empty());
}

TEST(Answer, ResponsePacketSizeLimitAndChecksums) {
  Bytes qp = fx::ipv4("10.96.0.2", "10.97.0.53", 17, fx::udp(51000, 53, fx::query("a.org", typeA)), 4);
  for (size_t len : {size_t(1500 - 24 - 8), size_t(12), size_t(101)}) {
    Bytes ans(len, 0x33);
    auto r = dnsResponsePacket(qp, ans);
    ASSERT_EQ(r.size(), 24 + 8 + len);
    EXPECT_EQ(fx::be32(&r[12]), A("10.97.0.53"));
    EXPECT_EQ(fx::be32(&r[16]), A("10.96.0.2"));
    EXPECT_EQ(fx::be16(&r[20 + 4]), 53);
    EXPECT_EQ(fx::be16(&r[24 + 2]), 51000);
    EXPECT_EQ(fx::be16(&r[24 + 4]), len + 8);
    EXPECT_EQ(fx::be16(&r[2]), r.size());
    EXPECT_EQ(r[8], 64);  // TTL and identification are the query's
    EXPECT_EQ(fx::be16(&r[4]), 0x1234);
    EXPECT_TRUE(fx::ipv4HeaderOK(r));
    EXPECT_TRUE(fx::transportOK(r));
  }
  EXPECT_TRUE(dnsResponsePacket(qp, Bytes(1500 - 24 - 8 + 1, 0)).empty());
  EXPECT_TRUE(dnsResponsePacket(Bytes(qp.begin(), qp.begin() + 31), Bytes(12, 0)).empty());
  Bytes badH = qp;
  badH[0] = 0x43;
  EXPECT_TRUE(dnsResponsePacket(badH, Bytes(12, 0)).empty());
  EXPECT_TRUE(dnsResponsePacket({}, Bytes(12, 0)).empty());
}

TEST(Answer, ResponseChecksumZeroIsFFFF) {
  // Search the 16-bit ID of the answer for one that makes the computed UDP checksum 0.
  Bytes qp = fx::ipv4("10.96.0.2", "10.97.0.53", 17, fx::udp(51000, 53, fx::query("a.org", typeA)));
  Bytes ans = fx::answer("a.org", typeA, {});
  bool found = false;
  for (uint32_t id = 0; id < 65536 && !found; ++id) {
    fx::put16(&ans[0], uint16_t(id));
    auto r = dnsResponsePacket(qp, ans);
    Bytes zeroed = r;
    zeroed[26] = zeroed[27] = 0;
    if (fx::transportOK(zeroed)) {  // a zero field verifies: the computed sum was 0
      EXPECT_EQ(fx::be16(&r[26]), 0xffff);
      EXPECT_TRUE(fx::transportOK(r));
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST(Answer, RecordWalks) {
  AddressPool pool(A("172.28.9.1"));
  Bytes m = fx::answer("www.example.org", typeA,
                       {{fx::ptr(), 5, 300, fx::name("edge.example.net")},
                        {fx::name("edge.example.net"), typeA, 60, fx::ip4("192.168.1.5")},
                        {fx::ptr(), typeA, 0x80000000, fx::ip4("203.0.113.7")},
                        {fx::ptr(), typeA, 4, Bytes{1, 2, 3, 4, 5}},
                        {fx::ptr(), typeAAAA, 3, Bytes(16, 0x20)}},
                       {{fx::ptr(), 6, 7200, Bytes(22, 1)}}, {{fx::ptr(), typeA, 9999, fx::ip4("198.51.100.1")}});
  EXPECT_EQ(answerIPv4(m), (std::vector<std::string>{"192.168.1.5", "203.0.113.7"}));
  mapAnswerA(m, pool);
  EXPECT_EQ(answerIPv4(m), (std::vector<std::string>{"192.168.1.5", "172.28.9.1"}));
  clampTTL(m, 3);
  // TTLs in record order: answer (300, 60, 2^31, 4, 3), authority 7200, additional 9999.
  EXPECT_EQ(fx::ttlsOf(m, 7), (std::vector<uint32_t>{3, 3, 3, 3, 3, 3, 9999}));
  // The additional record's address was not mapped.
  EXPECT_EQ(fx::be32(&m[m.size() - 4]), A("198.51.100.1"));

  Bytes zeros = fx::answer("a.org", typeA, {{fx::ptr(), typeA, 0, fx::ip4("8.8.8.8")},
                                             {fx::ptr(), typeA, 3, fx::ip4("8.8.8.8")}});
  clampTTL(zeros, 3);
  EXPECT_EQ(fx::ttlsOf(zeros, 2), (std::vector<uint32_t>{0, 3}));
}

TEST(Answer, WalksStopAtTheFirstBrokenRecordAndKeepWhatCameBefore) {
  AddressPool pool(A("172.28.9.1"));
  Bytes m = fx::answer("a.org", typeA, {{fx::ptr(), typeA, 50, fx::ip4("8.8.8.8")},
                                         {fx::ptr(), typeA, 50, fx::ip4("9.9.9.9")}});
  fx::put16(&m[6], 5);  // claims more records than there are
  EXPECT_EQ(answerIPv4(m), (std::vector<std::string>{"8.8.8.8", "9.9.9.9"}));
  for (size_t cut = m.size() - 1; cut > 12; --cut) {
    Bytes part(m.begin(), m.begin() + std::ptrdiff_t(cut));
    auto before = answerIPv4(part);
    EXPECT_LE(before.size(), 1u) << cut;
    mapAnswerA(part, pool);
    clampTTL(part, 3);
    EXPECT_EQ(part.size(), cut);
  }
  Bytes bad = m;
  bad[12] = 0x80;  // the question's name cannot be skipped
  EXPECT_TRUE(answerIPv4(bad).empty());
}

TEST(Exit, AnswerBecomesSteeringAnswerWithPoolAddresses) {
  testing_support::TempDir dir;
  SetLog(dir.path());
  AddressPool pool(A("172.28.44.1"));
  Bytes msg = fx::answer("www.example.org", typeA,
                         {{fx::ptr(), typeA, 300, fx::ip4("192.168.1.5")}, {fx::ptr(), typeA, 300, fx::ip4("203.0.113.7")}});
  Bytes p = fx::ipv4("10.97.0.1", "10.96.0.2", 17, fx::udp(53, 51000, msg));
  size_t t = p.size();
  p.insert(p.end(), 6, 0xee);  // trailing bytes past the total length
  auto r = rewriteExitAnswer(p, pool);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.length, t);
  Bytes out(p.begin(), p.begin() + std::ptrdiff_t(r.length));
  EXPECT_EQ(fx::be32(&out[12]), A("10.97.0.53"));
  EXPECT_TRUE(fx::ipv4HeaderOK(out));
  EXPECT_TRUE(fx::transportOK(out));
  auto ips = answerIPv4(std::span<const uint8_t>(out).subspan(28));
  EXPECT_EQ(ips, (std::vector<std::string>{"192.168.1.5", "172.28.44.1"}));
  EXPECT_EQ(fx::ttlsOf(std::span<const uint8_t>(out).subspan(28), 2), (std::vector<uint32_t>{300, 300}));  // untouched
  auto log = os::readFile(dir.file("vpn.log"));
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find(" dns.exit name=www.example.org ip=192.168.1.5,172.28.44.1\n"), std::string::npos) << *log;

  Bytes none = fx::ipv4("10.97.0.1", "10.96.0.2", 17, fx::udp(53, 51000, fx::answer("x.org", typeA, {})));
  EXPECT_TRUE(rewriteExitAnswer(none, pool).ok);
  log = os::readFile(dir.file("vpn.log"));
  EXPECT_NE(log->find(" dns.exit name=x.org empty=1\n"), std::string::npos);
  SetLog(dir.file("gone"));
}

TEST(Exit, OtherPacketsAreNotExitAnswers) {
  AddressPool pool(A("172.28.44.1"));
  Bytes msg = fx::answer("a.org", typeA, {{fx::ptr(), typeA, 300, fx::ip4("8.8.8.8")}});
  Bytes good = fx::ipv4("10.97.0.1", "10.96.0.2", 17, fx::udp(53, 51000, msg));
  struct {
    const char* what;
    Bytes p;
  } cases[] = {
      {"other source", fx::ipv4("10.97.0.2", "10.96.0.2", 17, fx::udp(53, 51000, msg))},
      {"other port", fx::ipv4("10.97.0.1", "10.96.0.2", 17, fx::udp(54, 51000, msg))},
      {"query", fx::ipv4("10.97.0.1", "10.96.0.2", 17, fx::udp(53, 51000, fx::query("a.org", 1)))},
      {"tcp", fx::ipv4("10.97.0.1", "10.96.0.2", 6, fx::tcp(53, 51000, 40))},
      {"short message", fx::ipv4("10.97.0.1", "10.96.0.2", 17, fx::udp(53, 51000, Bytes(11, 0x80)))},
      {"version", [&] { Bytes p = good; p[0] = 0x65; return p; }()},
      {"header length", [&] { Bytes p = good; p[0] = 0x44; return p; }()},
  };
  for (auto& c : cases) {
    Bytes before = c.p;
    EXPECT_FALSE(rewriteExitAnswer(c.p, pool).ok) << c.what;
    EXPECT_EQ(c.p, before) << c.what;
  }
  EXPECT_EQ(pool.size(), 0u);
}

TEST(Upstream, Endpoints) {
  EXPECT_EQ(dnsEndpoint("192.0.2.1"), "192.0.2.1:53");
  EXPECT_EQ(dnsEndpoint("2001:db8::1"), "[2001:db8::1]:53");
}

namespace {
// Scripted upstream: per endpoint a delay and a reply (empty: never answers until the deadline).
class FakeUdp : public os::DnsUdp {
 public:
  struct Script {
    std::chrono::milliseconds delay{0};
    Bytes reply;
  };
  std::map<std::string, Script> scripts;
  std::mutex mu;
  std::vector<std::string> asked;
  std::atomic<int> cancelled{0};

  std::vector<uint8_t> exchange(const std::string& endpoint, std::span<const uint8_t>,
                                std::chrono::steady_clock::time_point deadline, const os::Cancel& cancel) override {
    {
      std::lock_guard<std::mutex> g(mu);
      asked.push_back(endpoint);
    }
    auto it = scripts.find(endpoint);
    if (it == scripts.end()) return {};
    auto& s = it->second;
    auto until = s.reply.empty() ? deadline : std::min(deadline, std::chrono::steady_clock::now() + s.delay);
    if (cancel.waitUntil(until)) {
      cancelled++;
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) return {};
    return s.reply;
  }
};
}  // namespace

TEST(Upstream, FirstRealAnswerWins) {
  auto udp = std::make_shared<FakeUdp>();
  Bytes good = fx::answer("a.org", typeA, {{fx::ptr(), typeA, 60, fx::ip4("8.8.8.8")}});
  udp->scripts["192.0.2.1:53"] = {std::chrono::milliseconds(0), Bytes(11, 1)};  // too short: counts as nothing
  udp->scripts["[2001:db8::1]:53"] = {std::chrono::milliseconds(200), good};
  udp->scripts["192.0.2.3:53"] = {std::chrono::milliseconds(0), {}};           // silent
  auto start = std::chrono::steady_clock::now();
  auto r = queryDNS({"192.0.2.1", "2001:db8::1", "192.0.2.3"}, fx::query("a.org", 1), {udp, std::chrono::seconds(8)});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r, good);
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(8));
  // The silent server's task is told to stop.
  for (int i = 0; i < 500 && udp->cancelled == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(udp->cancelled, 1);
}

TEST(Upstream, NothingAfterTheTimeoutAndFallbackServers) {
  auto udp = std::make_shared<FakeUdp>();
  udp->scripts["8.8.8.8:53"] = {std::chrono::milliseconds(0), {}};
  udp->scripts["8.8.4.4:53"] = {std::chrono::milliseconds(0), {}};
  auto start = std::chrono::steady_clock::now();
  auto r = queryDNS({}, fx::query("a.org", 1), {udp, std::chrono::milliseconds(300)});
  EXPECT_TRUE(r.empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> g(udp->mu);
      if (udp->asked.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard<std::mutex> g(udp->mu);
  std::sort(udp->asked.begin(), udp->asked.end());
  EXPECT_EQ(udp->asked, (std::vector<std::string>{"8.8.4.4:53", "8.8.8.8:53"}));
}

TEST(Upstream, AllServersFailingEndsEarly) {
  auto udp = std::make_shared<FakeUdp>();  // no scripts: every exchange fails at once
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(queryDNS({"192.0.2.1", "192.0.2.2"}, fx::query("a.org", 1), {udp, std::chrono::seconds(30)}).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}
