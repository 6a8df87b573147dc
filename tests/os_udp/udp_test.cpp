// The platform's UDP bind over loopback: batches in both families (on Linux with segmentation
// on and off), close unblocking a receive, reopening, refusals, and the socket mark.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "os/udp.h"
#ifdef __linux__
#include <unistd.h>

#include <atomic>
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

// Coalesced runs received straight into the caller's buffers. The sender segments runs of equal
// sizes and loopback hands each to the receiver whole; rounds are sent one after the other, each
// once the last has arrived, so the receiver has seen the stride of earlier runs when the next
// comes (a round ends with a datagram that arrives, else the wait for it is no wait). Every datagram carries its sender and its index among that sender's datagrams.
std::vector<uint8_t> tagged(int sender, uint32_t index, size_t size) {
  std::vector<uint8_t> p(size);
  for (size_t k = 0; k < size; ++k) p[k] = uint8_t(index * 7 + k * 13 + sender * 101);
  for (size_t k = 0; k < 4 && k < size; ++k) p[k] = uint8_t(index >> (8 * k));
  return p;
}

std::vector<size_t> rep(size_t n, size_t size) { return std::vector<size_t>(n, size); }
std::vector<size_t> cat(std::initializer_list<std::vector<size_t>> parts) {
  std::vector<size_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Send {
  int sender;  // 0: over IPv4, 1: over IPv6
  std::vector<size_t> sizes;
};
using Round = std::vector<Send>;

struct InPlaceCase {
  const char* name;
  std::vector<Round> rounds;
  size_t perCall = 128;     // receive buffers per call
  size_t bufSize = 2048;    // bytes each
  double inPlaceShare = 0;  // at least this share of the datagrams after the first round lands in place
};

// Collects what one receiver gets, for the sending thread to wait on.
struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<os::Endpoint> from;
  bool done = false;

  void run(os::UdpBind& b, size_t perCall, size_t bufSize) {
    std::vector<std::vector<uint8_t>> store(perCall, std::vector<uint8_t>(bufSize));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<size_t> sizes(perCall);
    std::vector<os::Endpoint> who(perCall);
    for (;;) {
      auto n = b.receive(bufs, sizes, who);
      std::lock_guard lk(mu);
      if (!n.ok()) break;
      for (int i = 0; i < *n; ++i) {
        packets.emplace_back(store[i].begin(), store[i].begin() + sizes[i]);
        from.push_back(who[i]);
      }
      cv.notify_all();
    }
    done = true;
    cv.notify_all();
  }
  bool waitFor(size_t count) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return done || packets.size() >= count; }) && packets.size() >= count;
  }
};

TEST(UdpBind, CoalescedRunsLandInPlaceWithEveryByteIntact) {
  const Round learn = {{0, rep(40, 1452)}};
  const std::vector<Round> strides = {
      learn,
      {{0, rep(100, 1000)}},  // a smaller stride: its first run is put right, the next lands in place
      {{0, cat({rep(30, 1452), {700}, rep(44, 1452)})}},  // back, with a short last datagram
      {{0, {1800}}},                                      // one datagram longer than the stride
      {{0, rep(3, 400)}},                                 // a run shorter than one stride in all
      learn,
      {{0, cat({rep(44, 1452), rep(20, 1000), rep(10, 1452), {3}, rep(44, 1452)})}},  // changes within one call
  };
  const InPlaceCase cases[] = {
      {"bulk runs, each datagram in its own buffer", {learn, {{0, rep(132, 1452)}}, {{0, rep(176, 1452)}}}, 128, 2048,
       0.5},
      {"the stride changes between runs and within a call", strides},
      {"three buffers a call: runs spill over calls", strides, 3},
      {"buffers shorter than the stride: longer datagrams dropped whole, the rest intact",
       {learn,
        {{0, rep(40, 1200)}},
        {{0, rep(40, 1452)}},
        {{0, cat({rep(40, 1200), {1301}, rep(10, 1300)})}},
        {{0, rep(40, 1300)}},
        {{0, cat({rep(40, 1452), rep(40, 1300)})}}},
       128,
       1300},
      {"two senders over both families, singles among bulk runs",
       {learn,
        {{1, {60}}},
        {{0, rep(44, 1452)}, {1, rep(44, 1452)}},
        {{1, {0}}, {1, {92}}, {0, {148}}},
        {{0, cat({rep(30, 1452), {5}})}, {1, rep(10, 1000)}},
        {{0, {32}}, {1, rep(44, 1452)}},
        {{0, rep(88, 1452)}}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<uint64_t> inPlace{0};
    auto recv = os::linux::newUdpBind({.inPlaceCount = &inPlace});
    auto port = recv->open(0);
    ASSERT_TRUE(port.ok()) << port.err.message();
    std::unique_ptr<os::UdpBind> senders[2] = {newBind(), newBind()};
    os::Endpoint to[2], self[2];
    for (int s = 0; s < 2; ++s) {
      auto p = senders[s]->open(0);
      ASSERT_TRUE(p.ok()) << p.err.message();
      std::string host = s ? "[::1]:" : "127.0.0.1:";
      to[s] = *os::parseEndpoint(host + std::to_string(*port));
      self[s] = *os::parseEndpoint(host + std::to_string(*p));
    }
    Collector got;
    std::thread rx([&] { got.run(*recv, c.perCall, c.bufSize); });
    std::vector<std::vector<uint8_t>> expect[2];
    uint32_t next[2] = {0, 0};
    size_t total = 0, afterFirst = 0;
    uint64_t inPlaceAtFirst = 0;
    bool arrived = true;
    for (size_t r = 0; r < c.rounds.size() && arrived; ++r) {
      for (auto& send : c.rounds[r]) {
        std::vector<std::vector<uint8_t>> batch;
        for (size_t size : send.sizes) {
          batch.push_back(tagged(send.sender, next[send.sender]++, size));
          if (size <= c.bufSize) {
            expect[send.sender].push_back(batch.back());
            ++total;
            if (r > 0) ++afterFirst;
          }
        }
        std::vector<std::span<const uint8_t>> spans(batch.begin(), batch.end());
        ASSERT_FALSE(senders[send.sender]->send(spans, to[send.sender]));
      }
      arrived = got.waitFor(total);
      if (r == 0) inPlaceAtFirst = inPlace.load();
    }
    base::ignore(recv->close(), "teardown");
    rx.join();
    ASSERT_TRUE(arrived) << "waited for " << total << " datagrams, got " << got.packets.size();
    // Nothing more than was sent (the oversized never), in each sender's order, byte for byte.
    ASSERT_EQ(got.packets.size(), total);
    std::vector<std::vector<uint8_t>> seen[2];
    for (size_t i = 0; i < got.packets.size(); ++i) {
      int s = got.from[i] == self[1] ? 1 : 0;
      ASSERT_TRUE(got.from[i] == self[s]) << "datagram " << i << " from " << os::endpointText(got.from[i]);
      seen[s].push_back(got.packets[i]);
    }
    for (int s = 0; s < 2; ++s) {
      ASSERT_EQ(seen[s].size(), expect[s].size()) << "sender " << s;
      for (size_t i = 0; i < seen[s].size(); ++i)
        ASSERT_EQ(seen[s][i], expect[s][i]) << "sender " << s << ", datagram " << i;
    }
    // The runs after the first were taken in place: this is what the path is for.
    uint64_t placed = inPlace.load() - inPlaceAtFirst;
    EXPECT_GT(placed, 0u);
    EXPECT_GE(double(placed), c.inPlaceShare * double(afterFirst)) << placed << " of " << afterFirst;
  }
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
