#include <gtest/gtest.h>

#include <cstdio>

#include "program/network/addresses.h"
#include "program/network/plan.h"

namespace {

using namespace program::net;
using Strings = std::vector<std::string>;

Strings texts(const std::vector<IpAddr>& v) {
  Strings out;
  for (auto& a : v) out.push_back(a.text());
  return out;
}

TEST(DnsServers, ListingGivesEachUsableDottedQuadOnceInOrder) {
  struct Case {
    const char* listing;
    Strings want;
  } cases[] = {
      {"DNS servers: 1.1.1.1\r\n  10.97.0.53\r\n 1.1.1.1\r\n 0.0.0.0 999.1.1.1\r\n", {"1.1.1.1"}},
      {"Statically Configured DNS Servers:    192.0.2.53\n                         198.51.100.7\n",
       {"192.0.2.53", "198.51.100.7"}},
      // Only whole words: no quad inside a longer number or word, no leading zeros.
      {"1234.1.1.1 1.1.1.1234 a1.2.3.4 1.2.3.4b 01.2.3.4 9.9.9.9", {"9.9.9.9"}},
      {"x(8.8.4.4),8.8.8.8.", {"8.8.4.4", "8.8.8.8"}},
      {"1.2.3.4.5", {"1.2.3.4"}},
      {"none here, 1.2.3, fe80::1", {}},
  };
  for (auto& c : cases) EXPECT_EQ(parseDnsServers(c.listing), c.want) << c.listing;
}

TEST(NameRules, NamesAreNormalisedAndCutIntoRulesOfHundredEntries) {
  Strings names;
  for (int i = 0; i < 130; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "n%d.example", i);
    names.push_back(name);
  }
  auto rules = ruleBatches(names);
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].size(), 100u);
  EXPECT_EQ(rules[1].size(), 100u);
  EXPECT_EQ(rules[2].size(), 60u);
  EXPECT_EQ(rules[0][0], "n0.example");
  EXPECT_EQ(rules[0][1], ".n0.example");
  EXPECT_EQ(rules[2][59], ".n129.example");

  EXPECT_EQ(ruleBatches({"  Example.COM. ", ".example.com", "...", "", " \t"}),
            (std::vector<Strings>{{"example.com", ".example.com", "example.com", ".example.com"}}));
  EXPECT_TRUE(ruleBatches({"..", " "}).empty());
}

TEST(NameRules, NamesThatCouldAddAnEntryOrALineAreLeftOut) {
  for (const char* bad : {"a.example\nnameserver 9.9.9.9", "a b.example",
                          "a\"b.example", "a;b", "a\rb", "a/b", "a\\b"}) {
    EXPECT_EQ(normalizeName(bad), "") << bad;
  }
  std::string withNul("a\0b.example", 11);
  EXPECT_EQ(normalizeName(withNul), "");
  EXPECT_EQ(normalizeName("*.Пример.рф"), "*.пример.рф") << "IDN text is kept, in lower case";
  EXPECT_EQ(normalizeName("\u00a0ДОМЕН.РФ.\u3000"), "домен.рф");
  EXPECT_EQ(normalizeName("xn--e1afmkfd.xn--p1ai"), "xn--e1afmkfd.xn--p1ai");
}

TEST(AddressList, KeepsPublicAddressesOnceInFileOrder) {
  std::string file =
      "192.168.1.1\n127.0.0.1\n224.0.0.1\n 203.0.113.5 \r\n203.0.113.5\n\u00a0198.51.100.9\u3000\n"
      "10.1.2.3\n172.16.0.1\n169.254.1.1\n0.0.0.0\n::\n::1\nfe80::1\nfd00::5\nff02::1\n"
      "2001:db8::7\n::ffff:192.0.2.9\n";
  EXPECT_EQ(texts(parseAddressList(file)), (Strings{"203.0.113.5", "198.51.100.9", "2001:db8::7", "192.0.2.9"}));
}

TEST(AddressList, HostileLinesGiveNothing) {
  std::string hostile = std::string("203.0.113.1 203.0.113.2\n203.0.113.3;reboot\n\"203.0.113.4\"\n") +
                        "203.0.113.5&calc\n203.0.113.6/32\n256.1.1.1\n1.2.3.4.5\n203.0.113.07\n" +
                        std::string("203.0.113.8\0junk\n", 17) + "\xff\xfe\x01\n203.0.113.9 # c\n" +
                        "interface ipv4 add route prefix=0.0.0.0/0\n-f\n";
  EXPECT_TRUE(parseAddressList(hostile).empty()) << texts(parseAddressList(hostile)).size();
  std::string big;
  for (int i = 0; i < 200000; i++) big += "x;y&z \"\n";
  big += "198.51.100.1";
  EXPECT_EQ(texts(parseAddressList(big)), Strings{"198.51.100.1"});
}

TEST(Prefixes, OnlyIPv4PrefixesParseAndAreMasked) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"203.0.113.77/24", "203.0.113.0/24"}, {"10.0.0.0/8", "10.0.0.0/8"}, {"0.0.0.0/0", "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4/32"},          {"1.2.3.4", nullptr},         {"1.2.3.4/33", nullptr},
      {"1.2.3.4/", nullptr},                 {"1.2.3.4/-1", nullptr},
      {"1.2.3.4/8 ", nullptr},               {" 1.2.3.4/8", nullptr},      {"2001:db8::/32", nullptr},
      {"1.2.3.4/8;x", nullptr},              {"1.2.3.4/8\n", nullptr},     {"300.1.1.1/8", nullptr},
  };
  for (auto& c : cases) {
    auto p = parseV4Prefix(c.text);
    if (c.want) {
      ASSERT_TRUE(p) << c.text;
      EXPECT_EQ(p->text(), c.want);
    } else {
      EXPECT_FALSE(p) << "[" << c.text << "]";
    }
  }
}

TEST(Entrances, IPv4HostsOfEntrancesThenTheEndpointOnce) {
  client::Profile p;
  for (const char* e : {"192.0.2.1:51820", "host.example:51820", "[2001:db8::1]:51820", "192.0.2.2:443",
                        "192.0.2.1:4500", "192.0.2.3", "bad:x:y"}) {
    client::Entrance en;
    en.Endpoint = e;
    p.Entrances.push_back(en);
  }
  p.Endpoint = "198.51.100.4:51820";
  std::vector<uint32_t> want{0xC0000201, 0xC0000202, 0xC6336404};
  EXPECT_EQ(entranceAddresses(p), want);
}

TEST(NetKind, DecidesFromCostAndInterfaceType) {
  struct Case {
    const char* facts;
    const char* kind;
  } cases[] = {
      {"Unrestricted 71", "wifi"}, {"Fixed 71", "hotspot"},  {"Variable 243", "cellular"},
      {"Unrestricted 244", "cellular"}, {"Unrestricted 6", "wired"}, {"Variable 6", "hotspot"},
      {"Fixed 6\r\n", "hotspot"},  {"none", ""},             {"Unrestricted 71 extra", ""},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(decideKind(c.facts), c.kind) << c.facts;
}

TEST(FilterPlan, RecordsCarryTheDecisionOrder) {
  using Field = os::FilterCondition::Field;
  std::vector<os::FilterRecord> plan;
  addRange(plan, *parseV4Prefix("203.0.113.77/24"));
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].layer, os::FilterLayer::OutboundV4);
  EXPECT_EQ(plan[0].action, os::FilterAction::Block);
  EXPECT_EQ(plan[0].weight, 14);
  ASSERT_EQ(plan[0].conditions.size(), 1u);
  EXPECT_EQ(plan[0].conditions[0].field, Field::RemoteAddress);
  EXPECT_EQ(plan[0].conditions[0].v4Addr, 0xCB007100u);
  EXPECT_EQ(plan[0].conditions[0].v4Mask, 0xFFFFFF00u);
  EXPECT_EQ(plan[1].action, os::FilterAction::Permit);
  EXPECT_EQ(plan[1].weight, 15);
  ASSERT_EQ(plan[1].conditions.size(), 2u);
  EXPECT_EQ(plan[1].conditions[0], plan[0].conditions[0]);
  EXPECT_EQ(plan[1].conditions[1].field, Field::LocalAddress);
  EXPECT_EQ(plan[1].conditions[1].v4Addr, 0x0A600000u);
  EXPECT_EQ(plan[1].conditions[1].v4Mask, 0xFFFE0000u);

  plan.clear();
  addRange(plan, *parseV4Prefix("0.0.0.0/0"));
  EXPECT_EQ(plan[0].conditions[0].v4Mask, 0u);

  plan.clear();
  addIPv6Cut(plan);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].layer, os::FilterLayer::OutboundV6);
  EXPECT_EQ(plan[0].weight, 14);
  EXPECT_EQ(plan[0].conditions[0].v6Addr[0], 0x20);
  EXPECT_EQ(plan[0].conditions[0].v6PrefixLength, 3);

  plan.clear();
  addQuic(plan, {0xC0000201, 0xC0000202});
  ASSERT_EQ(plan.size(), 3u);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(plan[i].action, os::FilterAction::Permit);
    EXPECT_EQ(plan[i].weight, 15);
    ASSERT_EQ(plan[i].conditions.size(), 3u);
    EXPECT_EQ(plan[i].conditions[0].v4Mask, 0xFFFFFFFFu);
    EXPECT_EQ(plan[i].conditions[1].field, Field::Protocol);
    EXPECT_EQ(plan[i].conditions[1].number, 17);
    EXPECT_EQ(plan[i].conditions[2].field, Field::RemotePort);
    EXPECT_EQ(plan[i].conditions[2].number, 443);
  }
  EXPECT_EQ(plan[1].conditions[0].v4Addr, 0xC0000202u);
  EXPECT_EQ(plan[2].action, os::FilterAction::Block);
  EXPECT_EQ(plan[2].weight, 13);
  EXPECT_EQ(plan[2].conditions.size(), 2u);
}

}  // namespace
