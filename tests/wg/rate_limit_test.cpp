#include "wg/rate_limit.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace std::chrono_literals;
using wg::HandshakeLimiter;
using wg::Nanos;

os::Endpoint v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port = 51820) {
  os::Endpoint e;
  e.addr[0] = a, e.addr[1] = b, e.addr[2] = c, e.addr[3] = d;
  e.port = port;
  return e;
}

os::Endpoint v6(uint16_t last, uint16_t port = 51820, bool documentation = true) {
  os::Endpoint e;
  e.v6 = true;
  if (documentation) e.addr[0] = 0x20, e.addr[1] = 0x01, e.addr[2] = 0x0d, e.addr[3] = 0xb8;
  e.addr[14] = static_cast<uint8_t>(last >> 8);
  e.addr[15] = static_cast<uint8_t>(last);
  e.port = port;
  return e;
}

os::Endpoint mapped(const os::Endpoint& four, uint16_t port) {
  os::Endpoint e;
  e.v6 = true;
  e.addr[10] = e.addr[11] = 0xff;
  std::memcpy(e.addr + 12, four.addr, 4);
  e.port = port;
  return e;
}

// How many of n messages at one instant get through.
int allowedOf(HandshakeLimiter& l, const os::Endpoint& from, Nanos at, int n) {
  int ok = 0;
  for (int i = 0; i < n; ++i) ok += l.allow(from, at);
  return ok;
}

const Nanos t0 = 1000s;

TEST(HandshakeLimiter, BurstThenTwentyASecond) {
  HandshakeLimiter l;
  auto a = v4(192, 0, 2, 1);
  EXPECT_EQ(allowedOf(l, a, t0, 20), HandshakeLimiter::kBurst);
  // One token per 50 ms: not before, exactly at.
  EXPECT_FALSE(l.allow(a, t0 + 49ms));
  EXPECT_TRUE(l.allow(a, t0 + 50ms));
  EXPECT_FALSE(l.allow(a, t0 + 50ms));
  // Steadily over a second: 20 more, whatever the sender tries.
  int ok = 0;
  for (int ms = 51; ms <= 1050; ++ms) ok += allowedOf(l, a, t0 + Nanos(ms * 1'000'000), 3);
  EXPECT_EQ(ok, 20);
  // A long pause refills only up to the burst.
  EXPECT_EQ(allowedOf(l, a, t0 + 900s, 20), HandshakeLimiter::kBurst);
}

TEST(HandshakeLimiter, KeyIsTheAddressNotThePort) {
  struct Case {
    const char* what;
    os::Endpoint first, second;
    bool shared;
  } cases[] = {
      {"other port, same IPv4", v4(192, 0, 2, 1, 1000), v4(192, 0, 2, 1, 2000), true},
      {"IPv4-mapped IPv6 is the IPv4 address", v4(192, 0, 2, 1, 1000), mapped(v4(192, 0, 2, 1), 3000), true},
      {"other port, same IPv6", v6(1, 1000), v6(1, 2000), true},
      {"neighbouring IPv4", v4(192, 0, 2, 1), v4(192, 0, 2, 2), false},
      {"neighbouring IPv6", v6(1), v6(2), false},
      {"0.0.0.1 and ::1", v4(0, 0, 0, 1), v6(1, 51820, false), false},
  };
  for (auto& c : cases) {
    HandshakeLimiter l;
    EXPECT_EQ(allowedOf(l, c.first, t0, HandshakeLimiter::kBurst), HandshakeLimiter::kBurst) << c.what;
    EXPECT_EQ(l.allow(c.second, t0), !c.shared) << c.what;
  }
}

TEST(HandshakeLimiter, IdleAddressesAreSweptOnceASecond) {
  HandshakeLimiter l;
  for (uint8_t i = 0; i < 100; ++i) l.allow(v4(10, 0, 0, i), t0);
  EXPECT_EQ(l.size(), 100u);
  // One address stays busy while the rest go idle; the sweep at t0+1s keeps what has been idle
  // for exactly a second, and the next one is a second later.
  for (int ms = 100; ms <= 1000; ms += 100) l.allow(v4(10, 0, 0, 7), t0 + Nanos(ms * 1'000'000));
  EXPECT_EQ(l.size(), 100u) << "dropped entries idle for exactly a second";
  l.allow(v4(10, 0, 0, 7), t0 + 1001ms);
  EXPECT_EQ(l.size(), 100u) << "swept again within a second";
  l.allow(v4(10, 0, 0, 7), t0 + 2000ms);
  EXPECT_EQ(l.size(), 1u) << "kept idle addresses";
  // A swept address starts again from a full bucket.
  EXPECT_EQ(allowedOf(l, v4(10, 0, 0, 8), t0 + 2000ms, 20), HandshakeLimiter::kBurst);
}

TEST(HandshakeLimiter, FullTableRefusesNewAddressesUntilSwept) {
  HandshakeLimiter l(3);
  for (uint8_t i = 1; i <= 3; ++i) EXPECT_TRUE(l.allow(v4(10, 0, 0, i), t0));
  EXPECT_FALSE(l.allow(v4(10, 0, 0, 4), t0)) << "allocated past the cap";
  EXPECT_TRUE(l.allow(v4(10, 0, 0, 2), t0)) << "known addresses keep their budget";
  EXPECT_EQ(l.size(), 3u);
  EXPECT_TRUE(l.allow(v4(10, 0, 0, 4), t0 + 1500ms));
  EXPECT_EQ(l.size(), 1u);
}

}  // namespace
