// The steering device over a real Linux TUN device: the system's own resolver tool (dig) asks
// 10.97.0.53 through it, and a second namespace stands in for the far side of the tunnel (the exit
// resolver 10.97.0.1 and a real server). The test's loops play the engine, moving packets between
// the steering device and the far side's TUN device; both kernels check every checksum.
#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <thread>

#include "base/text.h"
#include "base/ipaddr.h"
#include "client/filter/filter.h"
#include "os/linux/tun.h"
#include "tests/filter/packets.h"
#include "tests/support/linux/netns.h"
#include "tests/support/log_capture.h"

using namespace client;
using namespace testing_support;
using fx::Bytes;

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A UDP DNS server on addr:53 answering every query: A with `a` and TTL `ttl`, other types
// with one TXT record. Runs until destroyed.
class Responder {
 public:
  Responder(const Netns& ns, const char* addr, const char* a, uint32_t ttl) : a_(fx::ip4(a)), ttl_(ttl) {
    ns.enter([&] {
      sock_.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(53);
      inet_pton(AF_INET, addr, &sa.sin_addr);
      ASSERT_EQ(::bind(sock_.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << addr << ": " << strerror(errno);
    });
    thread_ = std::thread([this] { serve(); });
  }
  ~Responder() {
    stop_ = true;
    thread_.join();
  }
  int queries() const { return queries_; }

 private:
  void serve() {
    uint8_t buf[1500];
    while (!stop_) {
      pollfd p{sock_.fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(sock_.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 12) continue;
      ++queries_;
      Bytes q(buf, buf + n);
      // Header and question as they came, then one answer record pointing at the question name.
      size_t end = 12;
      while (end < q.size() && q[end]) end += q[end] + 1;
      end += 5;
      if (end > q.size()) continue;
      uint16_t type = fx::be16(&q[end - 4]);
      Bytes r(q.begin(), q.begin() + std::ptrdiff_t(end));
      r[2] = 0x81;
      r[3] = 0x80;
      fx::put16(&r[6], 1);
      fx::put16(&r[8], 0);
      fx::put16(&r[10], 0);
      Bytes rd = type == 1 ? a_ : Bytes{5, 'h', 'e', 'l', 'l', 'o'};
      uint8_t rr[12] = {0xC0, 12, 0, uint8_t(type == 1 ? 1 : 16), 0, 1};
      fx::put32(&rr[6], ttl_);
      fx::put16(&rr[10], uint16_t(rd.size()));
      r.insert(r.end(), rr, rr + 12);
      r.insert(r.end(), rd.begin(), rd.end());
      ::sendto(sock_.fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  Bytes a_;
  uint32_t ttl_;
  Fd sock_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// Moves packets from one device to the other until the source's read fails.
std::thread pump(os::TunDevice& from, os::TunDevice& to) {
  return std::thread([&from, &to] {
    constexpr size_t off = 16, n = 8;
    std::vector<Bytes> store(n, Bytes(off + 2000));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<size_t> sizes(n);
    for (;;) {
      auto r = from.read(bufs, sizes, off);
      if (!r.ok()) return;
      std::vector<std::span<uint8_t>> out;
      for (int i = 0; i < r.value; ++i) out.push_back(bufs[size_t(i)].first(off + sizes[size_t(i)]));
      (void)to.write(out, off);
    }
  });
}

std::string dig(const Netns& ns, const std::string& args) {
  return ns.exec("dig @10.97.0.53 +tries=2 +time=10 " + args).output;
}

}  // namespace

TEST(SteeringNetns, ResolverToolTcpAndIpv6ThroughARealTun) {
  if (!canUseNamespaces()) GTEST_SKIP() << "needs root, /dev/net/tun and ip";
  LogCapture log;
  Netns cli("sc"), far("sf");
  std::string cname = uniqueName("kvsc"), fname = uniqueName("kvsf");
  std::unique_ptr<os::TunDevice> ctun, ftun;
  os::linux::TunOptions plain{false, false};
  cli.enter([&] {
    auto r = os::linux::openTun(cname, 1280, plain);
    ASSERT_TRUE(r.ok()) << base::text(r.err);
    ctun = std::move(r.value);
  });
  far.enter([&] {
    auto r = os::linux::openTun(fname, 1280, plain);
    ASSERT_TRUE(r.ok()) << base::text(r.err);
    ftun = std::move(r.value);
  });
  ASSERT_TRUE(ctun && ftun);
  auto c = cli.exec("ip link set lo up && ip addr add 10.96.0.2/32 dev " + cname + " && ip link set " + cname +
                    " up && ip route add 10.96.0.0/15 dev " + cname + " && ip route add 172.28.0.0/15 dev " + cname +
                    " && ip -6 addr add 2001:db8::5/64 dev " + cname + " nodad");
  ASSERT_TRUE(c.ok()) << c.output;
  c = far.exec("ip link set lo up && ip addr add 10.97.0.1/32 dev " + fname + " && ip addr add 198.51.100.7/32 dev " +
               fname + " && ip link set " + fname + " up && ip route add 10.96.0.0/15 dev " + fname);
  ASSERT_TRUE(c.ok()) << c.output;

  Responder hostDNS(cli, "127.0.0.1", "198.51.100.50", 600);  // stands in for the host's own resolver
  Responder exitDNS(far, "10.97.0.1", "198.51.100.7", 300);

  filterTUN dev(std::move(ctun), {"example.org"}, {"127.0.0.1"}, nullptr);
  std::thread toFar, toCli;
  // The engine's loops run in the client namespace, so direct queries leave from there.
  cli.enter([&] {
    toFar = pump(dev, *ftun);
    toCli = pump(*ftun, dev);
  });
  struct Stop {
    filterTUN& dev;
    os::TunDevice& far;
    std::thread &a, &b;
    ~Stop() {
      base::ignore(dev.close(), "teardown");
      base::ignore(far.close(), "teardown");
      a.join();
      b.join();
    }
  } stop{dev, *ftun, toFar, toCli};

  // A listed name goes through the tunnel and comes back with a pool address.
  std::string out = dig(cli, "+short www.Example.org A");
  auto fake = base::parseIPv4(base::trimSpace(out));
  ASSERT_TRUE(fake && inPool(*fake)) << out;
  EXPECT_EQ(exitDNS.queries(), 1);
  EXPECT_TRUE(log.has("dns.ask name=www.Example.org"));
  EXPECT_TRUE(log.has("dns.exit name=www.Example.org ip=" + base::ipv4Text(*fake)));

  // An unlisted name is resolved through the host's resolver, its TTLs cut to 3 s.
  out = dig(cli, "+noall +answer plain.test A");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(plain\.test\.\s+(\d+)\s+IN\s+A\s+198\.51\.100\.50)"))) << out;
  EXPECT_LE(std::stoi(m[1]), 3);
  out = dig(cli, "+noall +answer plain.test TXT");
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(plain\.test\.\s+(\d+)\s+IN\s+TXT\s+"hello")"))) << out;
  EXPECT_LE(std::stoi(m[1]), 3);
  EXPECT_TRUE(LogCapture::eventually([&] { return log.has("dns.direct name=plain.test ip=198.51.100.50"); }));

  // AAAA and HTTPS get empty answers, for listed and unlisted names alike.
  int before = hostDNS.queries();
  for (const char* q : {"www.example.org AAAA", "www.example.org TYPE65", "plain.test AAAA", "plain.test TYPE65"}) {
    out = dig(cli, std::string("+noall +comments ") + q);
    EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << q << "\n" << out;
    EXPECT_NE(out.find("ANSWER: 0,"), std::string::npos) << q << "\n" << out;
  }
  EXPECT_EQ(hostDNS.queries(), before);
  EXPECT_EQ(exitDNS.queries(), 1);

  // TCP to the pool address reaches the real server, and its replies come back: the kernels on
  // both sides accept the rewritten checksums.
  Fd lst;
  far.enter([&] {
    lst.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(8080);
    inet_pton(AF_INET, "198.51.100.7", &sa.sin_addr);
    int one = 1;
    setsockopt(lst.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(::bind(lst.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
    ASSERT_EQ(::listen(lst.fd, 4), 0);
  });
  std::string peerSeen;
  std::thread server([&] {
    pollfd p{lst.fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return;
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    Fd s;
    s.fd = ::accept(lst.fd, reinterpret_cast<sockaddr*>(&from), &fl);
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    peerSeen = ip;
    std::string got;
    char buf[4096];
    while (got.size() < 20000) {
      ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, size_t(n));
    }
    std::string reply(30000, 'r');
    ::send(s.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  });
  std::string received;
  cli.enter([&] {
    Fd s;
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{60, 0};
    setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(8080);
    base::putIPv4(reinterpret_cast<uint8_t*>(&sa.sin_addr), *fake);
    ASSERT_EQ(::connect(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
    std::string data(20000, 'q');
    ASSERT_EQ(::send(s.fd, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
    char buf[4096];
    while (received.size() < 30000) {
      ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      received.append(buf, size_t(n));
    }
  });
  server.join();
  EXPECT_EQ(peerSeen, "10.96.0.2");
  EXPECT_EQ(received, std::string(30000, 'r'));

  // IPv6 gets Destination Unreachable (no route) from fd00:7e57:6a7e::1.
  cli.enter([&] {
    Fd s;
    s.fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s.fd, IPPROTO_IPV6, IPV6_RECVERR, &one, sizeof one);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(9);
    inet_pton(AF_INET6, "2001:db8::9", &sa.sin6_addr);
    ASSERT_EQ(::connect(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
    bool got = false;
    for (int attempt = 0; attempt < 30 && !got; ++attempt) {
      ::send(s.fd, "x", 1, 0);
      pollfd p{s.fd, 0, 0};
      if (::poll(&p, 1, 2000) <= 0 || !(p.revents & POLLERR)) continue;
      char data[512], control[512];
      iovec iov{data, sizeof data};
      msghdr mh{};
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = control;
      mh.msg_controllen = sizeof control;
      if (::recvmsg(s.fd, &mh, MSG_ERRQUEUE) < 0) continue;
      for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != IPPROTO_IPV6 || c->cmsg_type != IPV6_RECVERR) continue;
        auto* e = reinterpret_cast<sock_extended_err*>(CMSG_DATA(c));
        EXPECT_EQ(e->ee_origin, SO_EE_ORIGIN_ICMP6);
        EXPECT_EQ(e->ee_type, 1);
        EXPECT_EQ(e->ee_code, 0);
        auto* off = reinterpret_cast<sockaddr_in6*>(SO_EE_OFFENDER(e));
        char ip[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &off->sin6_addr, ip, sizeof ip);
        EXPECT_STREQ(ip, "fd00:7e57:6a7e::1");
        got = true;
      }
    }
    EXPECT_TRUE(got) << "no ICMPv6 Destination Unreachable came back for UDP to [2001:db8::9]:9";
  });
  EXPECT_EQ(log.with("ipv6.drop").size(), 1u);
}
