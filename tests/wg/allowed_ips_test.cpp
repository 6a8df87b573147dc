/*
 * Checks a table that maps IP prefixes to owners, and the text forms of prefixes and endpoints.
 * The table tests build their prefixes from text, look addresses up the same way and compare the
 * result by pointer, so a match means the very object that was inserted.
 */
#include "wg/allowed_ips.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ipaddr.h"
#include "wg/ip.h"

namespace {

struct Owner {
  std::string name;
};

// A failed parse is recorded but doesn't stop the test; the caller goes on with a default Prefix.
wg::Prefix P(const char* text) {
  auto p = wg::parsePrefix(text);
  EXPECT_TRUE(p) << text;
  return p ? *p : wg::Prefix{};
}

const Owner* find(const wg::AllowedIps<Owner>& t, const char* addr) {
  uint8_t a[16];
  bool v6;
  EXPECT_TRUE(base::parseIP(addr, a, v6)) << addr;
  return t.lookup(a, v6);
}

TEST(AllowedIps, LongestPrefixWins) {
  Owner a{"a"}, b{"b"}, c{"c"}, d{"d"};
  wg::AllowedIps<Owner> t;
  t.insert(P("0.0.0.0/0"), &a);
  t.insert(P("10.0.0.0/8"), &b);
  t.insert(P("10.1.0.0/16"), &c);
  t.insert(P("10.1.2.3/32"), &d);
  t.insert(P("2001:db8::/32"), &b);
  t.insert(P("2001:db8:1::/48"), &c);
  struct Case {
    const char* addr;
    const Owner* want;
  } cases[] = {
      {"192.0.2.1", &a},     {"10.200.0.1", &b},     {"10.1.255.255", &c}, {"10.1.2.3", &d},
      {"10.1.2.4", &c},      {"2001:db8::1", &b},    {"2001:db8:1::5", &c}, {"2001:db9::1", nullptr},
      {"::", nullptr},
  };
  for (auto& k : cases) EXPECT_EQ(find(t, k.addr), k.want) << k.addr;
}

TEST(AllowedIps, SiblingsSplitAndHostBitsCleared) {
  Owner a{"a"}, b{"b"};
  wg::AllowedIps<Owner> t;
  t.insert(P("192.168.1.77/24"), &a);  // host bits are dropped
  t.insert(P("192.168.2.0/24"), &b);
  EXPECT_EQ(find(t, "192.168.1.1"), &a);
  EXPECT_EQ(find(t, "192.168.2.200"), &b);
  EXPECT_EQ(find(t, "192.168.3.1"), nullptr);
  std::vector<std::string> got;
  t.forEach(&a, [&](const wg::Prefix& p) { got.push_back(wg::formatPrefix(p)); });
  EXPECT_EQ(got, std::vector<std::string>{"192.168.1.0/24"});
}

TEST(AllowedIps, SamePrefixMovesAndRemovalPrunes) {
  Owner a{"a"}, b{"b"};
  wg::AllowedIps<Owner> t;
  t.insert(P("10.0.0.0/24"), &a);
  t.insert(P("10.0.0.128/25"), &a);
  t.insert(P("10.0.0.0/24"), &b);  // moves to b
  EXPECT_EQ(find(t, "10.0.0.1"), &b);
  EXPECT_EQ(find(t, "10.0.0.200"), &a);
  t.removeOwner(&a);
  EXPECT_EQ(find(t, "10.0.0.200"), &b);
  t.removeOwner(&b);
  EXPECT_EQ(find(t, "10.0.0.1"), nullptr);
  int left = 0;
  t.forEach(&a, [&](const wg::Prefix&) { ++left; });
  t.forEach(&b, [&](const wg::Prefix&) { ++left; });
  EXPECT_EQ(left, 0);
}

// Of two equally long zero runs the first is shortened, and a missing length means a single host.
TEST(IpText, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
  } cases[] = {
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"::/0", "::/0"},
      {"10.0.0.1", "10.0.0.1/32"},
      {"2001:db8:0:0:1:0:0:1/128", "2001:db8::1:0:0:1/128"},
      {"::ffff:192.0.2.1/128", "::ffff:192.0.2.1/128"},
      {"fe80::1/64", "fe80::/64"},
      {"10.0.0.0/33", nullptr},
      {"10.0.0/8", nullptr},
      {"010.0.0.1/32", nullptr},
      {"1:2:3:4:5:6:7:8:9/128", nullptr},
      {"1::2::3/64", nullptr},
      {"10.0.0.1/", nullptr},
      {"", nullptr},
  };
  for (auto& c : cases) {
    auto p = wg::parsePrefix(c.in);
    if (!c.out) {
      EXPECT_FALSE(p) << c.in;
      continue;
    }
    ASSERT_TRUE(p) << c.in;
    wg::Prefix q = *p;
    wg::AllowedIps<int> t;  // insertion clears host bits; format what the trie keeps
    int owner = 0;
    t.insert(q, &owner);
    std::string got;
    t.forEach(&owner, [&](const wg::Prefix& x) { got = wg::formatPrefix(x); });
    EXPECT_EQ(got, c.out) << c.in;
  }
  auto e = wg::parseEndpointText("[2001:db8::5]:51820");
  ASSERT_TRUE(e);
  EXPECT_EQ(wg::formatEndpoint(*e), "[2001:db8::5]:51820");
  EXPECT_EQ(wg::formatEndpoint(*wg::parseEndpointText("198.51.100.7:443")), "198.51.100.7:443");
  // Refused in turn: no port, a port above 65535, IPv6 without brackets, IPv4 within them, and a
  // host name.
  for (const char* bad : {"198.51.100.7", "198.51.100.7:65536", "2001:db8::5:80", "[10.0.0.1]:80", "host:80"})
    EXPECT_FALSE(wg::parseEndpointText(bad)) << bad;
}

}  // namespace
