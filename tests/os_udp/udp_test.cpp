// The platform's UDP bind over loopback: batches in both families (on Linux with segmentation
// on and off), close unblocking a receive, reopening, refusals, and the socket mark.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "os/udp.h"
#ifdef __linux__
#include <unistd.h>

#include <cstdio>

#include "os/linux/udp.h"
#endif

namespace {

using namespace std::chrono_literals;

struct Received {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<os::Endpoint> from;
};

// Receives until `count` datagrams arrived (or the bind fails), `perCall` buffers at a time.
Received receiveCount(os::UdpBind& b, size_t count, size_t perCall = 0) {
  Received r;
  std::vector<std::vector<uint8_t>> store(perCall ? perCall : b.batchSize(), std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<size_t> sizes(bufs.size());
  std::vector<os::Endpoint> from(bufs.size());
  while (r.packets.size() < count) {
    auto n = b.receive(bufs, sizes, from);
    if (!n.ok()) break;
    for (int i = 0; i < *n; ++i) {
      r.packets.emplace_back(store[i].begin(), store[i].begin() + sizes[i]);
      r.from.push_back(from[i]);
    }
  }
  return r;
}

std::vector<std::vector<uint8_t>> makeBatch(const std::vector<size_t>& sizes) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<uint8_t> p(sizes[i]);
    for (size_t k = 0; k < p.size(); ++k) p[k] = uint8_t(i * 31 + k);
    out.push_back(std::move(p));
  }
  return out;
}

std::unique_ptr<os::UdpBind> newBind(bool gso = true, bool gro = true) {
#ifdef __linux__
  return os::linux::newUdpBind({.gso = gso, .gro = gro});
#else
  (void)gso;
  (void)gro;
  return os::newSystemUdpBind();
#endif
}

struct BatchCase {
  const char* name;
  const char* to;  // address part; the port is the receiver's
  bool gso;
  std::vector<size_t> sizes;
  bool gro = true;       // the receiver takes coalesced runs (loopback keeps a segmented send whole)
  size_t perCall = 0;    // receive buffers per call; 0: the bind's batch size
};

TEST(UdpBind, BatchesArriveWholeInOrder) {
  std::vector<size_t> mixed;
  for (int i = 0; i < 40; ++i) mixed.push_back(1200);  // one long segmentable run
  mixed.push_back(700);                                 // a shorter tail closes it
  for (int i = 0; i < 5; ++i) mixed.push_back(100 + i);  // all different
  for (int i = 0; i < 70; ++i) mixed.push_back(148);    // more than one segmented send holds
  const BatchCase cases[] = {
      {"v4 segmented", "127.0.0.1", true, mixed},
      {"v4 plain", "127.0.0.1", false, mixed},
      {"v6 segmented", "[::1]", true, mixed},
      {"v6 plain", "[::1]", false, mixed},
      {"v4-mapped goes out over IPv4", "[::ffff:127.0.0.1]", true, {32, 32, 64}},
      {"one datagram", "127.0.0.1", true, {1}},
      {"v4 segmented, receiver splits nothing", "127.0.0.1", true, mixed, false},
      {"v6 segmented, receiver splits nothing", "[::1]", true, mixed, false},
      {"runs split over calls with 3 buffers each", "127.0.0.1", true, mixed, true, 3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = newBind(c.gso);
    auto b = newBind(true, c.gro);
    auto pa = a->open(0);
    auto pb = b->open(0);
    ASSERT_TRUE(pa.ok()) << pa.err.message();
    ASSERT_TRUE(pb.ok()) << pb.err.message();
    auto to = os::parseEndpoint(std::string(c.to) + ":" + std::to_string(*pb));
    ASSERT_TRUE(to.ok());
    auto batch = makeBatch(c.sizes);
    std::vector<std::span<const uint8_t>> spans(batch.begin(), batch.end());
    auto got = std::async(std::launch::async, [&] { return receiveCount(*b, batch.size(), c.perCall); });
    ASSERT_FALSE(a->send(spans, *to)) << c.name;
    ASSERT_EQ(got.wait_for(30s), std::future_status::ready) << "waited for " << batch.size() << " datagrams";
    auto r = got.get();
    ASSERT_EQ(r.packets.size(), batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      EXPECT_EQ(r.packets[i], batch[i]) << "datagram " << i;
      EXPECT_EQ(r.from[i].port, *pa);
      bool viaV4 = std::string(c.to).find('.') != std::string::npos;
      EXPECT_EQ(r.from[i].v6, !viaV4);
    }
    base::ignore(a->close(), "teardown");
    base::ignore(b->close(), "teardown");
  }
}

TEST(UdpBind, CloseUnblocksReceiveAndReopenServesAgain) {
  auto b = newBind();
  auto port = b->open(0);
  ASSERT_TRUE(port.ok());
  auto blocked = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(2048);
    std::span<uint8_t> one[1] = {buf};
    size_t size[1];
    os::Endpoint from[1];
    return b->receive(one, size, from);
  });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout) << "receive returned with nothing sent";
  EXPECT_FALSE(b->close());
  ASSERT_EQ(blocked.wait_for(30s), std::future_status::ready) << "close did not unblock receive";
  auto r = blocked.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err.is("closed"));
  EXPECT_FALSE(b->close());  // twice is fine

  // After close, send fails; reopening on the same port (a bind update) works again.
  uint8_t byte[1] = {1};
  std::span<const uint8_t> one[1] = {byte};
  EXPECT_TRUE(b->send(one, *os::parseEndpoint("127.0.0.1:9")).is("closed"));
  auto again = b->open(*port);
  ASSERT_TRUE(again.ok()) << again.err.message();
  EXPECT_EQ(*again, *port);
  auto sender = newBind();
  ASSERT_TRUE(sender->open(0).ok());
  auto got = std::async(std::launch::async, [&] { return receiveCount(*b, 1); });
  uint8_t data[40] = {7};
  std::span<const uint8_t> d[1] = {data};
  ASSERT_FALSE(sender->send(d, *os::parseEndpoint("127.0.0.1:" + std::to_string(*port))));
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready) << "waited for a datagram after reopening";
  EXPECT_EQ(got.get().packets.size(), 1u);
  base::ignore(b->close(), "teardown");
}

TEST(UdpBind, RefusesATakenPortAndDropsOversizedDatagrams) {
  auto a = newBind();
  auto port = a->open(0);
  ASSERT_TRUE(port.ok());
  auto b = newBind();
  auto taken = b->open(*port);
  ASSERT_FALSE(taken.ok());
  EXPECT_NE(taken.err.message().find("in use"), std::string::npos) << taken.err.message();

  // A datagram longer than the receive buffer is dropped, never delivered cut short.
  ASSERT_TRUE(b->open(0).ok());
  auto to = *os::parseEndpoint("127.0.0.1:" + std::to_string(*port));
  std::vector<uint8_t> big(3000, 1), small(50, 2);
  std::span<const uint8_t> first[1] = {big};
  std::span<const uint8_t> second[1] = {small};
  ASSERT_FALSE(b->send(first, to));
  ASSERT_FALSE(b->send(second, to));
  auto r = receiveCount(*a, 1);
  ASSERT_EQ(r.packets.size(), 1u);
  EXPECT_EQ(r.packets[0], small);
}

#ifdef __linux__
// The marks of the bind's sockets on port as the kernel reports them ("" for an unmarked one),
// one per socket.
std::vector<std::string> socketMarks(uint16_t port) {
  std::string cmd = "ss -uaneH 'sport = :" + std::to_string(port) + "' 2>&1";
  std::vector<std::string> marks;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return marks;
  char line[1024];
  while (std::fgets(line, sizeof line, f)) {
    std::string l(line);
    auto at = l.find("fwmark:");
    marks.push_back(at == std::string::npos ? "" : l.substr(at + 7, l.find_first_of(" \n", at) - at - 7));
  }
  ::pclose(f);
  return marks;
}

TEST(UdpBind, MarkIsOnBothSocketsAndOnThoseOfLaterOpens) {
  auto b = newBind();
  if (::geteuid() != 0) {
    // Without the privilege the system's refusal comes back, and nothing is marked.
    EXPECT_EQ(base::text(b->setMark(81)), "fwmark: operation not permitted");
    auto port = b->open(0);
    ASSERT_TRUE(port.ok());
    EXPECT_EQ(socketMarks(*port), (std::vector<std::string>{"", ""}));
    return;
  }
  // Set while closed, then while open, then carried over a reopen.
  ASSERT_FALSE(b->setMark(81));
  auto port = b->open(0);
  ASSERT_TRUE(port.ok());
  EXPECT_EQ(socketMarks(*port), (std::vector<std::string>{"0x51", "0x51"}));
  ASSERT_FALSE(b->setMark(0x1234));
  EXPECT_EQ(socketMarks(*port), (std::vector<std::string>{"0x1234", "0x1234"}));
  base::ignore(b->close(), "teardown");
  ASSERT_TRUE(b->open(*port).ok());
  EXPECT_EQ(socketMarks(*port), (std::vector<std::string>{"0x1234", "0x1234"}));
  ASSERT_FALSE(b->setMark(0));
  EXPECT_EQ(socketMarks(*port), (std::vector<std::string>{"", ""}));
}
#else
TEST(UdpBind, NoSocketMarksHereButUnmarkedIsFine) {
  auto b = newBind();
  EXPECT_EQ(base::text(b->setMark(81)), "fwmark: not supported on this system");
  EXPECT_FALSE(b->setMark(0));
  ASSERT_TRUE(b->open(0).ok());
  EXPECT_EQ(base::text(b->setMark(1)), "fwmark: not supported on this system");
  EXPECT_FALSE(b->setMark(0));
}
#endif

}  // namespace
