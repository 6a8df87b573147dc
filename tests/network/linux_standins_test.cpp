// The lab's stand-ins: the nftables ruleset a plan becomes (and, as root in a namespace, what
// nft makes of it), and the resolver file as the name policy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/ipaddr.h"
#include "os/file.h"
#include "os/linux/name_policy.h"
#include "os/linux/traffic_filter.h"
#include "program/network/plan.h"
#include "tests/support/linux/netns.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace program::net;

// The parse result is dereferenced unchecked, so this takes nothing but literals that are valid
// IPv4.
uint32_t ip(const char* t) { return *base::parseIPv4(t); }

// Seven records that become five rules: the address and the range each give a permit for
// tunnel-sourced traffic and a drop (4), the entrance gives a permit for UDP 443 (1), and two
// drops cover global IPv6 and the remaining UDP 443 (2). Below, held counts the records and a
// sweep counts the rules.
std::vector<os::FilterRecord> samplePlan() {
  return blockPlan(true, {ip("198.51.100.1")}, {*parseV4Prefix("203.0.113.0/24")}, {ip("192.0.2.1")});
}

// The order carries the meaning: a drop verdict ends the evaluation, so a permit has to stand
// above the drop it is an exception to. The empty table declared first lets the delete succeed on
// a system that has no such table yet.
TEST(NftRuleset, RulesStandInFallingWeightAsOneReplacedTable) {
  // Records that differ only in their remote address share one rule over a set.
  std::string want =
      "table inet kvarnel {}\n"
      "delete table inet kvarnel\n"
      "table inet kvarnel {\n"
      "\tchain out {\n"
      "\t\ttype filter hook output priority filter; policy accept;\n"
      "\t\tmeta nfproto ipv4 ip daddr { 198.51.100.1/32, 203.0.113.0/24 } ip saddr 10.96.0.0/15 counter accept "
      "comment \"Кварнел\"\n"
      "\t\tmeta nfproto ipv4 meta l4proto 17 ip daddr 192.0.2.1/32 th dport 443 counter accept comment \"Кварнел\"\n"
      "\t\tmeta nfproto ipv4 ip daddr { 198.51.100.1/32, 203.0.113.0/24 } counter drop comment \"Кварнел\"\n"
      "\t\tmeta nfproto ipv6 ip6 daddr 2000::/3 counter drop comment \"Кварнел\"\n"
      "\t\tmeta nfproto ipv4 meta l4proto 17 th dport 443 counter drop comment \"Кварнел\"\n"
      "\t}\n"
      "}\n";
  EXPECT_EQ(os::linux::nftRuleset(samplePlan()), want);
  std::vector<os::FilterRecord> odd(1);
  odd[0].conditions.resize(1);
  odd[0].conditions[0].v4Addr = ip("10.1.2.3");
  odd[0].conditions[0].v4Mask = ip("255.0.255.0");
  // A second equal record is what would invite grouping into a set, where a mask with a gap cannot
  // be written.
  odd.push_back(odd[0]);
  EXPECT_NE(os::linux::nftRuleset(odd).find("ip daddr & 255.0.255.0 == 10.0.2.0 counter drop"), std::string::npos)
      << "a mask that is no prefix stays a rule of its own";
}

TEST(NftFilter, LoadsSweepsAndDeletesItsTableInANamespace) {
  if (!testing_support::canUseNamespaces() || !testing_support::run("command -v nft").ok()) {
    GTEST_SKIP() << "needs root, namespaces and nft";
  }
  testing_support::Netns ns("kvncnft");
  testing_support::TempDir dir;
  auto listTable = [&] { return ns.exec("nft list table inet kvarnel"); };
  // An ASSERT inside the lambda leaves just the lambda; the checks after enter() still run.
  ns.enter([&] {
    auto f = os::linux::newNftFilter(dir.path());
    auto opened = f->open();
    ASSERT_TRUE(opened.ok()) << opened.err.message();
    EXPECT_EQ(*opened, 0);
    auto a = f->replace(samplePlan());
    EXPECT_FALSE(a.err) << a.err.message();
    EXPECT_EQ(a.held, 7);
    // A run that dies leaves its table; the next one sweeps it when it opens.
    auto next = os::linux::newNftFilter(dir.path());
    auto swept = next->open();
    ASSERT_TRUE(swept.ok()) << swept.err.message();
    EXPECT_EQ(*swept, 5) << "the rules of the table";
  });
  // The sweep in open() deletes the table itself and does not merely empty it.
  EXPECT_FALSE(listTable().ok()) << listTable().output;
  ns.enter([&] {
    auto f = os::linux::newNftFilter(dir.path());
    ASSERT_TRUE(f->open().ok());
    ASSERT_FALSE(f->replace(samplePlan()).err);
    // A list as long as a full 1 MiB address file loads as a handful of rules, within the limit.
    std::vector<uint32_t> many;
    for (uint32_t i = 0; i < 80000; i++) many.push_back(ip("100.0.0.0") + i * 7);
    auto big = f->replace(blockPlan(true, many, {}, {}));
    EXPECT_FALSE(big.err) << big.err.message();
    // Two records for each of the 80000 addresses, plus the IPv6 and UDP 443 drops.
    EXPECT_EQ(big.held, 160002);
    // A second set replaces the first whole.
    auto a = f->replace(blockPlan(false, {}, {}, {}));
    EXPECT_EQ(a.held, 2);
  });
  // The filter object above went out of scope without close(), and its table is still listed:
  // destruction does not lift the block, close() or a later open() does.
  auto listed = listTable();
  ASSERT_TRUE(listed.ok()) << listed.output;
  EXPECT_EQ(listed.output.find("203.0.113.0/24"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("2000::/3"), std::string::npos) << listed.output;
  ns.enter([&] {
    auto f = os::linux::newNftFilter(dir.path());
    ASSERT_TRUE(f->open().ok());
    f->close();
  });
  EXPECT_FALSE(listTable().ok());
  EXPECT_FALSE(os::fileExists(dir.file("filters.nft")));
}

TEST(ResolverFile, RulesAreWrittenInPlaceAndClearedBackToTheHostServers) {
  testing_support::TempDir dir;
  std::string path = dir.file("resolv.conf");
  ASSERT_FALSE(os::writeFileWhole(path, "nameserver 192.0.2.53\n"));
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  // The second server is no address and has to be left out; the exact file contents compared below
  // would show it.
  auto p = os::linux::newResolverFilePolicy(path, {"192.0.2.53", "not-an-address"});

  ASSERT_FALSE(p->writeRule(0, {{"a.example", ".a.example"}, "10.97.0.53"}));
  ASSERT_FALSE(p->writeRule(1, {{"b.example", ".b.example"}, "10.97.0.53"}));
  // Two rules naming the same server give one nameserver line, and the host's own server is gone
  // while they stand.
  EXPECT_EQ(*os::readFile(path),
            "# Written by the Kvarnel service.\n"
            "# Kvarnel-0 server=10.97.0.53: a.example .a.example\n"
            "# Kvarnel-1 server=10.97.0.53: b.example .b.example\n"
            "nameserver 10.97.0.53\n");
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "a bind mount of the file must see the change";

  // Rules to a loopback server leave the host's servers in place.
  EXPECT_TRUE(p->clearRules().empty());
  ASSERT_FALSE(p->writeRule(0, {{"a.example", ".a.example"}, "127.0.0.1"}));
  EXPECT_NE(os::readFile(path)->find("\nnameserver 192.0.2.53\n"), std::string::npos);
  EXPECT_EQ(os::readFile(path)->find("127.0.0.1\nnameserver"), std::string::npos);

  EXPECT_TRUE(p->clearRules().empty());
  EXPECT_EQ(*os::readFile(path), "# Written by the Kvarnel service.\nnameserver 192.0.2.53\n");

  // Nothing can add a line.
  EXPECT_TRUE(p->writeRule(0, {{"a.example\nnameserver 9.9.9.9"}, "10.97.0.53"}));
  // The server is checked as well as the names, since both end up in the file and a line break in
  // either would start a new line.
  EXPECT_TRUE(p->writeRule(0, {{"a.example"}, "10.97.0.53\nnameserver 9.9.9.9"}));
  EXPECT_EQ(os::readFile(path)->find("9.9.9.9"), std::string::npos);
}

}  // namespace
