// The Linux TUN device for real, in namespaces made here: packets both ways, a TCP transfer
// between two namespaces relayed through two of our devices (so the kernel's super-packets are
// split and coalesced for real), close unblocking a read, and the up/down/MTU events.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "os/linux/tun.h"
#include "os/linux/tun_offload.h"
#include "tests/os_linux/packets.h"
#include "tests/support/linux/netns.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Netns;

// This has to be a macro: GTEST_SKIP returns from the function it is expanded in, so inside a
// helper it would leave only the helper and the test would carry on. Expand it before anything
// that needs a namespace.
#define NEED_NAMESPACES()                                                          \
  if (!testing_support::canUseNamespaces()) GTEST_SKIP() << "needs root and /dev/net/tun"

// The callback runs inside `ns`, so the device is created there, and the result comes out through
// the captured `dev`. A failed open is recorded with ADD_FAILURE, which doesn't stop the caller,
// so callers assert the pointer before using it.
std::unique_ptr<os::TunDevice> openIn(const Netns& ns, const std::string& name, int mtu, os::linux::TunOptions o) {
  std::unique_ptr<os::TunDevice> dev;
  ns.enter([&] {
    auto r = os::linux::openTun(name, mtu, o);
    if (!r.ok()) ADD_FAILURE() << r.err.message();
    dev = std::move(r.value);
  });
  return dev;
}

// `store` owns the bytes, `bufs` are views into it and `sizes` receives the packet lengths. The
// views hold only while the vectors in `store` keep their memory, so don't resize them, and don't
// copy a Batch: the copy's `bufs` would still point into the original.
struct Batch {
  std::vector<std::vector<uint8_t>> store;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> sizes;
  explicit Batch(size_t n, size_t size = 2048) : store(n, std::vector<uint8_t>(size)), sizes(n) {
    bufs.assign(store.begin(), store.end());
  }
};

struct Mode {
  const char* name;
  os::linux::TunOptions opt;
};
// The name goes into SCOPED_TRACE, so a failure tells which mode it came from. The combination
// {false, true} is not run.
const Mode kModes[] = {
    {"offload+coalesce", {true, true}},
    {"offload", {true, false}},
    {"plain", {false, false}},
};

TEST(LinuxTun, UdpBothWays) {
  NEED_NAMESPACES();
  for (auto& m : kModes) {
    SCOPED_TRACE(m.name);
    Netns ns("tun");
    std::string ifn = testing_support::uniqueName("kvt");
    auto dev = openIn(ns, ifn, 1400, m.opt);
    ASSERT_TRUE(dev);
    EXPECT_EQ(*dev->name(), ifn);
    EXPECT_EQ(*dev->mtu(), 1400);
    ASSERT_TRUE(ns.exec("ip addr add 10.201.0.1/24 dev " + ifn + " && ip link set " + ifn + " up").ok());

    int sock = -1;
    // A socket belongs to the network namespace it was created in and stays there, so only its
    // creation and binding need `enter`; the sends and receives below work from outside.
    ns.enter([&] {
      sock = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in me{};
      me.sin_family = AF_INET;
      me.sin_port = htons(4100);
      inet_pton(AF_INET, "10.201.0.1", &me.sin_addr);
      ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
      // If the reply never comes, recv gives up after 30 seconds and returns -1, which fails the
      // length check.
      timeval tv{30, 0};
      ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    });
    // No host has 10.201.0.2. The /24 put on the interface makes it on-link there, so the kernel
    // routes the datagram into the device, where the test reads it.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(4200);
    inet_pton(AF_INET, "10.201.0.2", &to.sin_addr);
    auto msg = pk::pattern(777, 1);
    ASSERT_EQ(::sendto(sock, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 777);

    // Out of the device: our datagram (skipping anything else the kernel sends, like IPv6 noise),
    // with a whole checksum even where the kernel left it to us.
    Batch b(8);
    // Each packet starts this many bytes into its buffer, and the reported size leaves that
    // headroom out: a packet of 805 bytes occupies bytes 16 to 820.
    const size_t offset = 16;
    std::vector<uint8_t> got;
    ASSERT_TRUE(testing_support::waitUntil(
        [&] {
          auto n = dev->read(b.bufs, b.sizes, offset);
          // A failed read ends the wait too; `got` is then still empty and the length check below
          // fails.
          if (!n.ok()) return true;
          for (int i = 0; i < *n; ++i) {
            std::vector<uint8_t> p(b.store[i].begin() + offset, b.store[i].begin() + long(offset + b.sizes[i]));
            // The high half of byte 0 is the IP version and byte 9 of an IPv4 header is the
            // protocol, where 17 is UDP.
            if ((p[0] >> 4) == 4 && p[9] == 17) got = p;
          }
          return !got.empty();
        },
        30s, "our UDP datagram out of the TUN device"));
    // An IPv4 header without options, the UDP header and the payload: 20 + 8 + 777 = 805. So the
    // destination port is at 20 + 2 = 22 and the payload begins at 28.
    ASSERT_EQ(got.size(), 20u + 8 + 777);
    EXPECT_EQ(pk::get16(got, 22), 4200);
    EXPECT_EQ(pk::l4Check(got), 0) << "UDP checksum";
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), got.begin() + 28));

    // Into the device: the answer reaches the socket.
    auto reply = pk::udp(pk::flow4(0x0ac90002, 0x0ac90001, 4200, 4100), pk::pattern(333, 2));
    std::vector<uint8_t> framed(offset, 0xee);
    framed.insert(framed.end(), reply.begin(), reply.end());
    std::span<uint8_t> one[1] = {framed};
    auto w = dev->write(one, offset);
    ASSERT_TRUE(w.ok()) << w.err.message();
    // The result counts packets, not bytes.
    EXPECT_EQ(*w, 1);
    uint8_t in[2000];
    ssize_t r = ::recv(sock, in, sizeof in, 0);
    ASSERT_EQ(r, 333) << "reply through the device";
    EXPECT_TRUE(std::equal(in, in + 333, reply.begin() + 28));
    ::close(sock);
    base::ignore(dev->close(), "teardown");
  }
}

// Moves packets from one device to the other until stopped; `whole`: reads items whole and cuts
// them up as the engine's workers do.
void relay(os::TunDevice& from, os::TunDevice& to, std::atomic<size_t>& packets, bool whole) {
  // 1600 bytes hold the 32 of headroom and a full packet at the test's MTU: 32 + 1420 = 1452.
  Batch b(128, 1600);
  const size_t offset = 32;
  Batch items(4, from.wholeSize());
  std::vector<size_t> counts(items.bufs.size());
  // The only way out is a failed read or write, so closing the devices is what stops a relay.
  for (;;) {
    if (whole) {
      auto n = from.readWhole(items.bufs, items.sizes, counts);
      if (!n.ok()) return;
      std::vector<std::span<uint8_t>> out;
      for (int i = 0; i < *n; ++i) {
        for (size_t k = 0; k < counts[size_t(i)]; ++k) {
          auto& buf = b.bufs[out.size()];
          // `cut` puts packet k of the item behind the headroom and returns its length. On zero
          // nothing is queued, `out` doesn't grow, and the next packet takes the same buffer.
          size_t len = from.cut(items.bufs[size_t(i)].first(items.sizes[size_t(i)]), k, buf.subspan(offset));
          if (len) out.push_back(buf.first(offset + len));
          // `out.size()` is also the index of the next free buffer, so a full batch must be
          // written before the next packet, or the index would run past the end. With 150 packets,
          // 128 go out here and 22 after the loops.
          if (out.size() == b.bufs.size()) {
            packets += out.size();
            if (!to.write(out, offset).ok()) return;
            out.clear();
          }
        }
      }
      // After exactly 128 packets `out` is empty here, so `write` must accept an empty list
      // without an error or the relay would end.
      packets += out.size();
      if (!to.write(out, offset).ok()) return;
      continue;
    }
    auto n = from.read(b.bufs, b.sizes, offset);
    if (!n.ok()) return;
    std::vector<std::span<uint8_t>> out;
    // The span starts at the buffer's beginning, headroom included, because `write` is given the
    // same offset.
    for (int i = 0; i < *n; ++i) out.push_back(b.bufs[i].subspan(0, offset + b.sizes[i]));
    packets += size_t(*n);
    if (!to.write(out, offset).ok()) return;
  }
}

TEST(LinuxTun, TcpAcrossTwoNamespacesThroughOurDevices) {
  NEED_NAMESPACES();
  struct RelayMode {
    Mode m;
    bool whole;
  };
  std::vector<RelayMode> modes;
  for (auto& m : kModes) modes.push_back({m, false});
  modes.push_back({{"offload+coalesce, items read whole", {true, true}}, true});
  for (auto& [m, whole] : modes) {
    SCOPED_TRACE(m.name);
    Netns a("ta"), b("tb");
    std::string ia = testing_support::uniqueName("kva"), ib = testing_support::uniqueName("kvb");
    auto da = openIn(a, ia, 1420, m.opt);
    auto db = openIn(b, ib, 1420, m.opt);
    ASSERT_TRUE(da && db);
    ASSERT_TRUE(a.exec("ip addr add 10.202.0.1/24 dev " + ia + " && ip link set " + ia + " up").ok());
    ASSERT_TRUE(b.exec("ip addr add 10.202.0.2/24 dev " + ib + " && ip link set " + ib + " up").ok());
    // Packets relayed each way. Only `ab` is checked, against 50331648 / 1420 / 2 = 17722.
    std::atomic<size_t> ab{0}, ba{0};
    // Each direction has its own thread, since a relay blocks in its read and TCP needs
    // acknowledgements to flow back while data is under way.
    std::thread r1([&] { relay(*da, *db, ab, whole); });
    std::thread r2([&] { relay(*db, *da, ba, whole); });

    int listener = -1;
    b.enter([&] {
      listener = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in me{};
      me.sin_family = AF_INET;
      me.sin_port = htons(5301);
      inet_pton(AF_INET, "10.202.0.2", &me.sin_addr);
      ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
      // Listening before the client connects lets the kernel complete the handshake even if the
      // server thread hasn't reached accept yet.
      ASSERT_EQ(::listen(listener, 1), 0);
    });
    const size_t total = 48 << 20;
    auto server = std::async(std::launch::async, [&] {
      int c = ::accept(listener, nullptr, nullptr);
      timeval tv{60, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::vector<uint8_t> buf(1 << 16);
      size_t got = 0;
      uint64_t mismatch = 0;
      while (got < total) {
        ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        // Zero is the peer's close and a negative result an error or the 60-second timeout. Either
        // way the short count goes into the tally, where the client sees it.
        if (n <= 0) break;
        // The expected value depends on the position in the whole stream, not in this buffer, so
        // it doesn't matter how recv splits the data. At position 1000 it is 131000 >> 7 = 1023,
        // cut to 255.
        for (ssize_t i = 0; i < n; ++i)
          if (buf[size_t(i)] != uint8_t((got + size_t(i)) * 131 >> 7)) ++mismatch;
        got += size_t(n);
      }
      uint64_t answer[2] = {got, mismatch};
      ::send(c, answer, sizeof answer, 0);
      ::close(c);
      return std::pair<size_t, uint64_t>(got, mismatch);
    });
    int client = -1;
    a.enter([&] {
      client = ::socket(AF_INET, SOCK_STREAM, 0);
      timeval tv{60, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(5301);
      inet_pton(AF_INET, "10.202.0.2", &to.sin_addr);
      ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << "connect through the devices";
    });
    std::vector<uint8_t> chunk(1 << 16);
    size_t sent = 0;
    while (sent < total) {
      size_t n = std::min(chunk.size(), total - sent);
      for (size_t i = 0; i < n; ++i) chunk[i] = uint8_t((sent + i) * 131 >> 7);
      ssize_t w = ::send(client, chunk.data(), n, 0);
      ASSERT_GT(w, 0) << "send stalled at " << sent;
      // send may take less than offered; the next chunk is then rebuilt from the new position,
      // which keeps the pattern in step.
      sent += size_t(w);
    }
    uint64_t answer[2] = {0, 0};
    ASSERT_EQ(::recv(client, answer, sizeof answer, MSG_WAITALL), ssize_t(sizeof answer)) << "the receiver's tally";
    EXPECT_EQ(answer[0], total);
    EXPECT_EQ(answer[1], 0u) << "bytes that arrived changed";
    ASSERT_EQ(server.wait_for(60s), std::future_status::ready);
    ::close(client);
    ::close(listener);
    // Close both devices before joining: each relay sits in a read that only ends when its device
    // closes.
    base::ignore(da->close(), "teardown");
    base::ignore(db->close(), "teardown");
    r1.join();
    r2.join();
    // With offloads the kernel sends super-packets: fewer reads than segments would show it, but
    // the count that matters is that the byte stream arrived whole.
    EXPECT_GT(ab.load(), total / 1420 / 2) << "packets relayed a->b";
  }
}

TEST(LinuxTun, CloseUnblocksReadAndEventsFollowTheInterface) {
  NEED_NAMESPACES();
  Netns ns("tev");
  // No IPv6 chatter: the read below must find the device silent.
  ASSERT_TRUE(ns.exec("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1").ok());
  std::string ifn = testing_support::uniqueName("kve");
  auto dev = openIn(ns, ifn, 1280, {});
  ASSERT_TRUE(dev);
  EXPECT_EQ(*dev->mtu(), 1280);

  // A fresh device reports Down before anything has been changed, and this event must be taken
  // first or the checks below would be off by one.
  auto first = dev->nextEvent();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, os::TunEvent::Down);
  // nextEvent blocks, so it waits on another thread while this one changes the interface. Each
  // change must yield exactly one event, as an extra one would be returned to the next call.
  auto ev = std::async(std::launch::async, [&] { return dev->nextEvent(); });
  ASSERT_TRUE(ns.exec("ip link set " + ifn + " up").ok());
  ASSERT_EQ(ev.wait_for(30s), std::future_status::ready) << "waited for the up event";
  EXPECT_EQ(ev.get(), os::TunEvent::Up);
  ev = std::async(std::launch::async, [&] { return dev->nextEvent(); });
  ASSERT_TRUE(ns.exec("ip link set " + ifn + " mtu 1300").ok());
  ASSERT_EQ(ev.wait_for(30s), std::future_status::ready) << "waited for the MTU event";
  EXPECT_EQ(ev.get(), os::TunEvent::MTUUpdate);
  EXPECT_EQ(*dev->mtu(), 1300);
  ev = std::async(std::launch::async, [&] { return dev->nextEvent(); });
  ASSERT_TRUE(ns.exec("ip link set " + ifn + " down").ok());
  ASSERT_EQ(ev.wait_for(30s), std::future_status::ready) << "waited for the down event";
  EXPECT_EQ(ev.get(), os::TunEvent::Down);

  auto pendingEvent = std::async(std::launch::async, [&] { return dev->nextEvent(); });
  auto pendingRead = std::async(std::launch::async, [&] {
    // The buffers live in the task itself, so they outlast the blocked read.
    Batch b(4);
    return dev->read(b.bufs, b.sizes, 0);
  });
  EXPECT_EQ(pendingRead.wait_for(200ms), std::future_status::timeout) << "read returned on a silent device";
  // `close` returns an error value, so false means it succeeded; the second call below must
  // succeed as well.
  EXPECT_FALSE(dev->close());
  ASSERT_EQ(pendingRead.wait_for(30s), std::future_status::ready) << "close did not unblock read";
  auto r = pendingRead.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err.is("closed"));
  ASSERT_EQ(pendingEvent.wait_for(30s), std::future_status::ready) << "close did not end the events";
  // An empty optional marks the end of the events.
  EXPECT_FALSE(pendingEvent.get().has_value());
  EXPECT_FALSE(dev->close());
  Batch b(1);
  EXPECT_TRUE(dev->read(b.bufs, b.sizes, 0).err.is("closed"));
  EXPECT_TRUE(dev->write(b.bufs, 0).err.is("closed"));
  EXPECT_FALSE(ns.exec("ip link show " + ifn).ok()) << "the interface outlived close";
}

TEST(LinuxTun, RefusesBadNames) {
  NEED_NAMESPACES();
  // Linux allows 15 characters in an interface name; the second one has 21. Nothing should be
  // created, so the calls need no namespace of their own.
  for (const char* n : {"", "a-name-longer-than-15"}) EXPECT_FALSE(os::linux::openTun(n, 1280).ok()) << n;
}

}  // namespace
