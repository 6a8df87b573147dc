// The network setup over recording fakes: the commands, the route script, the policy rules, the
// address fetch, the block passes and the address watch.
#include <gtest/gtest.h>

#include <cstdio>

#include <atomic>

#include "base/ipaddr.h"
#include "client/log.h"
#include "client/settings.h"
#include "os/file.h"
#include "program/network/network.h"
#include "tests/network/fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using network_test::FakeFilter;
using network_test::FakePolicy;
using network_test::FakeRunner;
using program::net::SystemNetwork;
using Strings = std::vector<std::string>;

// Dereferences the parse result unchecked, so it takes only literals known to be valid dotted
// quads.
uint32_t ip(const char* t) { return *base::parseIPv4(t); }

std::string profileDoc(const std::string& names, const std::string& ranges, const std::string& entrances) {
  return R"({"installId":"w-1","userId":"u-1","privateKey":"YEocP0e2o1WT5GlvBvQzVF7wlLgUmsM6UZ/mzOq/nXA=",)"
         R"("address":"10.96.1.2/32","publicKey":"mr0sNYYNaXgxQn9TBjlb5yOthw/LFMpaNzfrQh+hR0g=",)"
         R"("endpoint":"192.0.2.1:51820","until":4102444800,"entrances":[)" + entrances + R"(],"names":[)" + names + R"(],"ranges":[)" + ranges + "]}";
}

// Stands in for the adapter when a tunnel is started. Reads fail at once rather than block, and
// there are no events to wait for, so nothing can hang on it.
class FakeTun : public os::TunDevice {
 public:
  base::Result<int> read(std::span<const std::span<uint8_t>>, std::span<size_t>, size_t) override {
    return base::fail("closed");
  }
  base::Result<int> write(std::span<const std::span<uint8_t>>, size_t) override { return 0; }
  base::Result<int> mtu() override { return 1280; }
  base::Result<std::string> name() override { return std::string("Ormesk"); }
  int batchSize() override { return 1; }
  std::optional<os::TunEvent> nextEvent() override { return std::nullopt; }
  base::Error close() override { return {}; }
};

// The counter is atomic because the address watch calls Rejoin from its own thread while the test
// reads the count.
struct FakeEngine : program::RunningTunnel {
  std::atomic<int> rejoins{0};
  void Close() override {}
  void Rejoin() override { rejoins++; }
};

class NetworkTest : public ::testing::Test {
 protected:
  // Wires the real SystemNetwork and Lifecycle to the fakes by pointer or reference, so a test can
  // change an answer or a failure after construction and the next call sees it.
  NetworkTest() {
    program::net::NetworkDeps d;
    d.dir = dir.path();
    d.dialect = &program::net::netshDialect();
    d.names = &policy;
    d.filter = &filter;
    // Passed by reference: FakeRunner holds a mutex and cannot be copied, and the test must see
    // the lines recorded in its own member.
    d.run = std::ref(runner);
    // The request is recorded before the error is looked at, so a failed fetch still counts in
    // requests.
    d.http = [this](const os::HttpRequest& r) -> base::Result<os::HttpResponse> {
      requests.push_back(r);
      if (httpError) return httpError;
      return response;
    };
    // Called from the watch thread once the keepers run, hence the lock around the list that a
    // test swaps meanwhile.
    d.interfaces = [this]() -> base::Result<std::vector<os::NetInterface>> {
      std::lock_guard lock(ifMu);
      if (ifError) return base::fail("list");
      return interfaces;
    };
    net = std::make_unique<SystemNetwork>(d);
    program::TunnelParts parts;
    parts.createAdapter = []() -> base::Result<std::unique_ptr<os::TunDevice>> {
      return std::unique_ptr<os::TunDevice>(std::make_unique<FakeTun>());
    };
    // The device is dropped when this returns, and each start hands out the same engine, so the
    // rejoin count adds up over restarts.
    parts.startEngine = [this](std::unique_ptr<os::TunDevice>,
                               const client::Profile&) -> base::Result<std::shared_ptr<program::RunningTunnel>> {
      return std::shared_ptr<program::RunningTunnel>(engine);
    };
    life = std::make_unique<program::Lifecycle>(dir.path(), *net, parts);
    // While this flag is set setBlock does nothing, so it is cleared here for the tests that run
    // passes.
    life->blockReleased = false;
  }
  // The keepers stop first, since their thread calls lambdas that use this fixture's members. The
  // lifecycle goes next because it was built on *net. stopKeepers must bear being called without a
  // start, and a second time after a test has stopped them itself.
  ~NetworkTest() override {
    net->stopKeepers();
    life.reset();
    client::SetLog("");
  }
  // The write gives back an error that is true on failure. A failing ASSERT leaves only this
  // helper, not the test that called it; the test is still marked as failed.
  void store(const std::string& doc) { ASSERT_FALSE(os::writeFileWhole(dir.file("session.json"), doc)); }
  void addresses(const std::string& text) { ASSERT_FALSE(os::writeFileWhole(dir.file("addresses.txt"), text)); }

  testing_support::LogCapture log;
  testing_support::TempDir dir;
  FakeRunner runner;
  FakePolicy policy;
  FakeFilter filter;
  std::vector<os::HttpRequest> requests;
  base::Error httpError;
  os::HttpResponse response;
  // Guards interfaces against the watch thread. ifError is set without it, in a test that starts
  // no keepers.
  std::mutex ifMu;
  std::vector<os::NetInterface> interfaces;
  bool ifError = false;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  // Declared after the fakes it points to, and so destroyed before them.
  std::unique_ptr<SystemNetwork> net;
  std::unique_ptr<program::Lifecycle> life;
};

TEST_F(NetworkTest, ConfigureTunnelRunsTheCommandsInOrder) {
  // No ranges are given, so the two routes below are the ones every configuration gets.
  ASSERT_FALSE(net->configureTunnel("Ormesk", "10.96.1.2/32", {}));
  Strings four{
      "netsh interface ip set address name=Ormesk source=static addr=10.96.1.2 mask=255.255.255.255 gateway=none",
      "netsh interface ipv4 set subinterface Ormesk mtu=1280 store=active",
      "netsh interface ipv4 add route prefix=172.28.0.0/15 interface=Ormesk metric=1 store=active",
      "netsh interface ipv4 add route prefix=10.97.0.53/32 interface=Ormesk metric=1 store=active"};
  EXPECT_EQ(runner.lines, four);
  for (auto l : runner.limits) EXPECT_EQ(l, 8s);

  runner.lines.clear();
  ASSERT_FALSE(net->configureTunnel("Ormesk", "10.96.1.2", {"203.0.113.77/24", "2001:db8::/32", "198.51.100.0/24"}));
  Strings six = four;
  six.push_back("netsh interface ipv4 add route prefix=203.0.113.0/24 interface=Ormesk metric=1 store=active");
  six.push_back("netsh interface ipv4 add route prefix=198.51.100.0/24 interface=Ormesk metric=1 store=active");
  EXPECT_EQ(runner.lines, six) << "IPv6 ranges get no route; IPv4 ones their masked prefix, last, in order";
}

TEST_F(NetworkTest, ConfigureTunnelStopsAtTheFirstFailure) {
  // The key matches the start of the line, and this range's route is the fifth command, after the
  // four fixed ones. The fake records a line before failing it, so five lines means that the
  // second range was never tried.
  runner.failures["netsh interface ipv4 add route prefix=203.0.113.0/24"] = "exit status 1";
  auto e = net->configureTunnel("Ormesk", "10.96.1.2/32", {"203.0.113.0/24", "198.51.100.0/24"});
  EXPECT_EQ(base::text(e), "exit status 1");
  EXPECT_EQ(runner.lines.size(), 5u);
}

TEST_F(NetworkTest, ConfigureTunnelRefusesInputThatIsNoAddressBeforeAnyCommand) {
  // Most of these strings would carry something extra into a netsh line: another parameter, a line
  // break, a quote. The expected error names the input that was refused. A malformed IPv6 range is
  // refused too, although a valid one is merely skipped.
  struct Case {
    const char* adapter;
    const char* address;
    Strings ranges;
    const char* err;
  } cases[] = {
      {"Ormesk", "10.96.1.2/32", {"203.0.113.0/24 metric=9"}, "range"},
      {"Ormesk", "10.96.1.2/32", {"203.0.113.0/24\r\nadd route"}, "range"},
      {"Ormesk", "10.96.1.2/32", {"example.com"}, "range"},
      {"Ormesk", "10.96.1.2/32", {"999.0.0.0/8"}, "range"},
      {"Ormesk", "10.96.1.2/32", {"2001:db8::/129"}, "range"},
      {"Ormesk", "10.96.1.2/32", {"2001:db8:: /32"}, "range"},
      {"Ormesk", "10.96.1.2 gateway=1.1.1.1", {}, "address"},
      {"Ormesk", "", {}, "address"},
      {"Or\"mesk", "10.96.1.2/32", {}, "adapter"},
      {"Or\nmesk", "10.96.1.2/32", {}, "adapter"},
      {"", "10.96.1.2/32", {}, "adapter"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(base::text(net->configureTunnel(c.adapter, c.address, c.ranges)), c.err) << c.address;
  }
  // Holds after all the cases together: even a bad range, which is used last, stops the call
  // before the address is set.
  EXPECT_TRUE(runner.lines.empty());
}

TEST_F(NetworkTest, HostDNSParsesTheListingAndGivesNothingOnFailure) {
  runner.output = "Configuration for interface \"Ethernet\"\r\n DNS servers: 1.1.1.1\r\n 10.97.0.53\r\n 1.1.1.1\r\n"
                  " 0.0.0.0\r\n 999.1.1.1\r\n";
  EXPECT_EQ(net->hostDNS(), Strings{"1.1.1.1"});
  EXPECT_EQ(runner.lines.back(), "netsh interface ipv4 show dnsservers");
  // This prefix fits every netsh command. The fake still returns the listing beside the error, so
  // the empty result shows that the output of a failed command is not used.
  runner.failures["netsh"] = "timeout";
  EXPECT_EQ(net->hostDNS(), Strings{});
}

TEST_F(NetworkTest, SetNameServerClearsWritesAndFlushes) {
  Strings names;
  for (int i = 0; i < 130; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "n%d.example", i);
    names.push_back(name);
  }
  // Index 7 lies beyond the three rules written below, so only the clear can remove it;
  // overwriting from 0 would leave it behind.
  policy.rules[7] = {{"old"}, "127.0.0.1"};
  ASSERT_FALSE(net->setNameServer("10.97.0.53", names));
  EXPECT_EQ(policy.calls, (Strings{"clear", "write 0", "write 1", "write 2", "flush"}));
  ASSERT_EQ(policy.rules.size(), 3u);
  // The count fits two entries a name in rules of 100: 130 names make 260 entries, split 100, 100
  // and 60.
  EXPECT_EQ(policy.rules[2].names.size(), 60u);
  EXPECT_EQ(policy.rules[0].server, "10.97.0.53");

  policy.calls.clear();
  ASSERT_FALSE(net->setNameServer("127.0.0.1", {"..", "  "}));
  EXPECT_EQ(policy.calls, (Strings{"clear", "flush"})) << "no rule, but the old ones go and the cache is flushed";

  policy.calls.clear();
  // The fake notes the call before it refuses it, so "write 1" appears among the calls although no
  // such rule is stored.
  policy.failAt = 1;
  EXPECT_EQ(base::text(net->setNameServer("10.97.0.53", names)), "access denied");
  EXPECT_EQ(policy.calls, (Strings{"clear", "write 0", "write 1"})) << "stops there, no flush";
}

TEST_F(NetworkTest, TunnelAddressesLeaveOutPrivateDuplicatesIPv6AndEntrances) {
  store(profileDoc(R"("a.example")", "", R"({"endpoint":"198.51.100.9:51820","publicKey":"k"})"));
  addresses("192.168.1.1\n127.0.0.1\n224.0.0.1\n203.0.113.5\n203.0.113.5\n198.51.100.9\n2001:db8::1\n192.0.2.1\n");
  EXPECT_EQ(net->tunnelAddresses(), std::vector<uint32_t>{ip("203.0.113.5")});
  // Reading the file is less strict than choosing the tunnel's addresses: four entries pass here,
  // one above.
  EXPECT_EQ(net->readAddresses().size(), 4u);
}

TEST_F(NetworkTest, SyncRoutesWritesTheDifferenceAndTakesItAsApplied) {
  net->syncRoutes({ip("192.0.2.10")});
  EXPECT_TRUE(runner.lines.empty()) << "no adapter, no script";

  net->useAdapter("Ormesk");
  uint32_t A = ip("203.0.113.1"), B = ip("203.0.113.2"), C = ip("203.0.113.3");
  net->syncRoutes({A, B});
  ASSERT_EQ(runner.scripts.size(), 1u);
  // Set after the first script, so the routes to A and B count as installed and only the next run
  // fails.
  runner.failures["netsh -f"] = "exit status 1";
  // Installed are A and B, wanted are B and C: one add for C, given twice but counted once, one
  // delete for A, and no line for B.
  net->syncRoutes({B, C, C});
  ASSERT_EQ(runner.scripts.size(), 2u);
  EXPECT_EQ(runner.scripts[1],
            "interface ipv4 add route prefix=203.0.113.3/32 interface=\"Ormesk\" metric=1 store=active\r\n"
            "interface ipv4 delete route prefix=203.0.113.1/32 interface=\"Ormesk\" store=active\r\n\r\n");
  EXPECT_EQ(runner.lines[1], "netsh -f " + dir.file("routes.netsh"));
  EXPECT_EQ(runner.limits[1], 90s);
  // The wanted set is recorded whatever netsh answered, so the next difference is taken from B and
  // C and the failed lines are not run again by themselves.
  EXPECT_EQ(net->installedRoutes(), (std::set<uint32_t>{B, C})) << "even though netsh failed";
  // The script lives only as long as the command; the fake has to read it during the call to
  // record its text.
  EXPECT_FALSE(os::fileExists(dir.file("routes.netsh")));
  // The first 26 characters are the fixed part of the line; what follows is left out of the
  // comparison.
  EXPECT_EQ(log.with("route.sync").back().substr(0, 26), "route.sync lines=2 hosts=2");

  net->syncRoutes({C, B});
  EXPECT_EQ(runner.scripts.size(), 2u) << "nothing to change, nothing run";
  net->forgetRoutes();
  EXPECT_TRUE(net->installedRoutes().empty());
}

TEST_F(NetworkTest, HostileAddressFileReachesTheScriptAndTheFiltersOnlyAsItsOneAddress) {
  store(profileDoc("", "", ""));
  std::string junk = "203.0.113.1 & del\n\"198.51.100.1\"\n198.51.100.2;x\n203.0.113.9\r\n";
  // The length is given because the text starts with a zero byte, which would end it as a C
  // string.
  junk += std::string("\0\xff\n", 3);
  junk += "1.2.3.4 \" metric=1\n999.1.1.1\n::ffff:7.7.7.7/8\n";
  addresses(junk);
  net->useAdapter("Ormesk");
  life->tunnelUp = true;
  net->setBlock();
  ASSERT_EQ(runner.scripts.size(), 1u);
  EXPECT_EQ(runner.scripts[0],
            "interface ipv4 add route prefix=203.0.113.9/32 interface=\"Ormesk\" metric=1 store=active\r\n\r\n");
  ASSERT_EQ(filter.applied.size(), 1u);
  // The filters are built from the same parsed address as the route, not from the file's text.
  EXPECT_EQ(filter.applied[0][0].conditions[0].v4Addr, ip("203.0.113.9"));
  EXPECT_TRUE(log.has("wfp.block count=5 ranges=0 addresses=1 up=true"));
}

TEST_F(NetworkTest, IpDialectForTheLab) {
  auto& d = program::net::ipDialect();
  auto cmds = d.configureCommands("Ormesk", ip("10.96.0.7"), {{ip("172.28.0.0"), 15}, {ip("203.0.113.0"), 24}});
  std::vector<Strings> want{{"ip", "addr", "replace", "10.96.0.7/32", "dev", "Ormesk"},
                            {"ip", "link", "set", "dev", "Ormesk", "mtu", "1280", "up"},
                            {"ip", "route", "replace", "172.28.0.0/15", "dev", "Ormesk", "metric", "1"},
                            {"ip", "route", "replace", "203.0.113.0/24", "dev", "Ormesk", "metric", "1"}};
  EXPECT_EQ(cmds, want);
  // Lines of a batch file carry no leading "ip", unlike the commands above. "replace" also
  // succeeds when the route is already there.
  EXPECT_EQ(d.addLine(ip("203.0.113.9"), "Ormesk"), "route replace 203.0.113.9/32 dev Ormesk metric 1");
  EXPECT_EQ(d.deleteLine(ip("203.0.113.9"), "Ormesk"), "route del 203.0.113.9/32 dev Ormesk metric 1");
  // With -force, ip carries on after a failing line, so one bad route does not hold up the rest of
  // the batch.
  EXPECT_EQ(d.scriptCommand("/d/routes.ip"), (Strings{"ip", "-force", "-batch", "/d/routes.ip"}));
  // "Ormesk0123456789" has 16 characters, one more than Linux allows in an interface name.
  for (const char* bad : {"", "Ormesk0123456789", "Or mesk", "Or\"mesk", "a;b", "a\nb"}) {
    EXPECT_FALSE(d.adapterNameFits(bad)) << bad;
  }
  EXPECT_TRUE(d.adapterNameFits("Ormesk"));
}

TEST_F(NetworkTest, FetchKeepsTheLastGoodListUnlessTheAnswerIsAUsableList) {
  store(profileDoc("", "", ""));
  addresses("198.51.100.1\n");
  response.status = 404;
  // A usable list under a 404: the status alone must keep it from replacing the stored one.
  response.body = "203.0.113.9\n";
  net->fetchAddresses();
  ASSERT_EQ(requests.size(), 1u);
  // Trailing slashes are taken off as the expected URL must hold exactly one before "addresses".
  std::string api = client::settings().apiBase();
  while (!api.empty() && api.back() == '/') api.pop_back();
  EXPECT_EQ(requests[0].url, api + "/addresses");
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_TRUE(requests[0].headers.empty());
  EXPECT_EQ(requests[0].timeoutMs, 12000);
  EXPECT_EQ(requests[0].maxBody, 1u << 20);
  EXPECT_EQ(*os::readFile(dir.file("addresses.txt")), "198.51.100.1\n");

  httpError = base::fail("timeout");
  net->fetchAddresses();
  EXPECT_TRUE(log.has("addr.fail err=timeout"));
  httpError = {};

  // An empty body, seven raw bytes with an explicit length because the first is zero, and plain
  // text without any address. A 200 is not enough to replace the list.
  for (std::string junk : {std::string(""), std::string("\x00\x01\xff;&\"\n", 7), std::string("a b\nc;d\n")}) {
    response.status = 200;
    response.body = junk;
    net->fetchAddresses();
    EXPECT_EQ(*os::readFile(dir.file("addresses.txt")), "198.51.100.1\n") << "a list without an address";
  }

  // A body that broke off after the headers is no list, whatever came of it: "203.0.113.12"
  // cut to "203.0.113.1" would be another address, and the rest of the list would be lost.
  response.status = 200;
  response.body = "198.51.100.7\n203.0.113.1";
  response.bodyErr = base::fail("http: Failure when receiving data from the peer");
  net->fetchAddresses();
  EXPECT_EQ(*os::readFile(dir.file("addresses.txt")), "198.51.100.1\n");
  EXPECT_TRUE(log.has("addr.fail err=http: Failure when receiving data from the peer"));
  response.bodyErr = base::fail("timeout");
  // This body ends on a whole line and looks complete, so only bodyErr can tell that the list is
  // not.
  response.body = "198.51.100.7\n";
  net->fetchAddresses();
  EXPECT_EQ(*os::readFile(dir.file("addresses.txt")), "198.51.100.1\n") << "the 12 s limit partway through";
  response.bodyErr = {};

  // A long list is cut at 1 MiB, and back to its last whole line: "203.0.113.12" cut to
  // "203.0.113.1" would be another address.
  std::string line = "203.0.113.12\n";
  std::string big;
  while (big.size() < (2u << 20)) big += line;
  // A line is 13 bytes, and 1048576 = 80659 * 13 + 9, so the cut leaves "203.0.113" at the end.
  // Dropping that piece gives 1048567 bytes, within the two bounds checked below.
  response.body = big.substr(0, 1u << 20);
  // Reaching the size bound is no failure, unlike bodyErr: the whole lines before the cut are
  // kept.
  response.truncated = true;
  net->fetchAddresses();
  auto stored = *os::readFile(dir.file("addresses.txt"));
  EXPECT_LE(stored.size(), 1u << 20);
  EXPECT_GT(stored.size(), (1u << 20) - line.size());
  EXPECT_EQ(stored.back(), '\n');
  EXPECT_TRUE(log.has("addr.ok bytes=" + std::to_string(stored.size())));
}

TEST_F(NetworkTest, BlockPassesCountFiltersAndSkipUnchangedState) {
  store(profileDoc(R"("a.example","b.example")", R"("203.0.113.77/24","2001:db8::/32")",
                   R"({"endpoint":"192.0.2.1:51820","publicKey":"k"})"));
  addresses("198.51.100.1\n198.51.100.2\n198.51.100.3\n");
  net->useAdapter("Ormesk");

  life->tunnelUp = true;
  net->setBlock();
  EXPECT_TRUE(log.has("nrpt server=10.97.0.53 names=2"));
  // The counts in these tests fit two filters for each address and range, plus three: 3 * 2 + 1 *
  // 2 + 3 = 11. The IPv6 range is not counted.
  EXPECT_TRUE(log.has("wfp.block count=11 ranges=1 addresses=3 up=true"));
  ASSERT_EQ(filter.applied.size(), 1u);
  EXPECT_EQ(filter.applied[0][0].conditions[0].v4Addr, ip("198.51.100.1"));
  // Six filters for the three addresses come first, so the range starts at index 6, with its host
  // bits masked off.
  EXPECT_EQ(filter.applied[0][6].conditions[0].v4Addr, ip("203.0.113.0"));
  EXPECT_EQ(net->installedRoutes().size(), 3u);
  EXPECT_EQ(policy.rules[0].server, "10.97.0.53");

  auto before = log.lines().size();
  net->setBlock();
  EXPECT_EQ(log.lines().size(), before) << "an unchanged pass logs nothing";
  EXPECT_EQ(filter.applied.size(), 1u);

  life->tunnelUp = false;
  net->setBlock();
  // The addresses are still reported, but the count falls to 1 * 2 + 3 = 5: with the tunnel down
  // they get no filters of their own.
  EXPECT_TRUE(log.has("wfp.block count=5 ranges=1 addresses=3 up=false"));
  EXPECT_EQ(policy.rules[0].server, "127.0.0.1");

  // A changed entrance changes the QUIC permit: every filter is made again.
  store(profileDoc(R"("a.example","b.example")", R"("203.0.113.77/24","2001:db8::/32")",
                   R"({"endpoint":"192.0.2.7:51820","publicKey":"k"})"));
  net->setBlock();
  ASSERT_EQ(filter.applied.size(), 3u);
  // One more than the five of the pass before, which had an entrance equal to the profile's own
  // endpoint; now the two differ.
  EXPECT_EQ(filter.applied[2].size(), 6u);
  // One line for the tunnel going up and one for it going down. The name rules are compared apart
  // from the filters, so the new entrance does not write them again.
  EXPECT_EQ(log.with("nrpt server").size(), 2u) << "the names did not change";
}

TEST_F(NetworkTest, NoNamesLeaveTheRulesAndFailuresAreRetried) {
  store(profileDoc("", R"("203.0.113.0/24")", ""));
  // Put straight into the map, so calls stays empty unless the pass itself touches the policy. A
  // profile without names must not even clear.
  policy.rules[0] = {{"kept.example"}, "127.0.0.1"};
  net->setBlock();
  EXPECT_TRUE(policy.calls.empty());
  EXPECT_EQ(policy.rules.size(), 1u);

  store(profileDoc(R"("a.example")", R"("198.51.100.0/24")", ""));
  policy.failAt = 0;
  filter.openError = base::fail("access denied");
  // Both parts fail in the same pass and both are logged: a refused name rule does not keep the
  // filters from being tried.
  net->setBlock();
  EXPECT_TRUE(log.has("nrpt.fail err=access denied"));
  EXPECT_TRUE(log.has("wfp.open err=access denied"));
  policy.failAt = -1;
  filter.openError = {};
  // The profile is the same as in the failed pass, so this works only because a failure is not
  // remembered as done.
  net->setBlock();
  EXPECT_TRUE(log.has("nrpt server=127.0.0.1 names=1"));
  EXPECT_TRUE(log.has("wfp.block count=5 ranges=1 addresses=0 up=false"));
}

TEST_F(NetworkTest, AddFailuresAreLoggedOnceAndReleaseRemovesEverything) {
  store(profileDoc(R"("a.example")", R"("203.0.113.0/24","198.51.100.0/24")", ""));
  filter.stale = 4;
  // Two ranges make 2 * 2 + 3 = 7 filters. The third and the sixth are refused, which leaves the
  // five in the log line.
  filter.failEvery = 3;
  net->setBlock();
  EXPECT_TRUE(log.has("wfp.sweep stale=4"));
  EXPECT_EQ(log.with("wfp.add err=add code=").size(), 1u);
  EXPECT_TRUE(log.has("wfp.block count=5 ranges=2 addresses=0 up=false")) << "7 filters, 2 refused";

  // The profile is unchanged, so only the refusal can make the next pass apply again.
  filter.failEvery = 0;
  // The earlier pass held five of seven filters, so the whole plan is handed over again, not just
  // the two that were refused.
  net->setBlock();
  ASSERT_EQ(filter.applied.size(), 2u) << "a refused add waits for no change of the profile";
  EXPECT_EQ(filter.held.size(), 7u);
  net->setBlock();
  EXPECT_EQ(filter.applied.size(), 2u) << "a plan in place whole is not applied again";
  EXPECT_EQ(log.with("wfp.add err=add code=").size(), 1u);

  net->releaseBlock();
  EXPECT_TRUE(life->blockReleased);
  EXPECT_EQ(filter.closes, 1);
  EXPECT_TRUE(policy.rules.empty());
  EXPECT_EQ(policy.calls.back(), "flush");
  EXPECT_TRUE(log.has("block.off"));

  policy.calls.clear();
  auto applied = filter.applied.size();
  net->setBlock();
  EXPECT_TRUE(policy.calls.empty());
  EXPECT_EQ(filter.applied.size(), applied) << "released: passes do nothing";
  // Cleared by hand here; the passes pick up again without a new SystemNetwork.
  life->blockReleased = false;
  net->setBlock();
  EXPECT_EQ(filter.applied.size(), applied + 1) << "the keys were emptied: the next pass applies all again";
  EXPECT_EQ(log.with("wfp.add").size(), 1u) << "once per process";
}

TEST_F(NetworkTest, LocalAddressesFingerprintTheUsableIPv4) {
  interfaces = {
      {"eth0", true, false, {"192.0.2.20", "fe80::1", "2001:db8::5"}},
      {"wlan0", true, false, {"::ffff:198.51.100.4", "169.254.3.3", "10.0.0.9"}},
      {"lo", true, true, {"127.0.0.1"}},
      {"down0", false, false, {"203.0.113.1"}},
      {"Ormesk", true, false, {"10.96.1.2"}},
  };
  // Sorted rather than in interface order, so a listing that merely comes in another order does
  // not look like a change.
  EXPECT_EQ(net->localAddresses(), "10.0.0.9,192.0.2.20,198.51.100.4");
  // The adapter under the name Windows gave it, where "Ormesk" was taken.
  interfaces.push_back({"Ormesk 2", true, false, {"10.96.1.3"}});
  net->useAdapter("Ormesk 2");
  // The adapter in use is left out by the name it was given, and "Ormesk" stays left out beside
  // it.
  EXPECT_EQ(net->localAddresses(), "10.0.0.9,192.0.2.20,198.51.100.4");
  ifError = true;
  EXPECT_EQ(net->localAddresses(), "");
}

TEST_F(NetworkTest, AddressWatchRejoinsARunningTunnelOnce) {
  store(profileDoc("", "", ""));
  interfaces = {{"eth0", true, false, {"192.0.2.20"}}};
  // At 5 ms the watch gets several looks into each 50 ms sleep below, so silence after a sleep
  // means that it saw the change and kept quiet.
  net->startKeepers(1h, 5ms);
  auto setIf = [&](std::vector<os::NetInterface> v) {
    std::lock_guard lock(ifMu);
    interfaces = std::move(v);
  };
  // Without a tunnel a change is not told.
  setIf({{"eth0", true, false, {"192.0.2.21"}}});
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(log.with("net.").empty());
  {
    // tunnelStart is called with tunnelMu held.
    std::lock_guard lock(life->tunnelMu);
    ASSERT_FALSE(life->tunnelStart());
  }
  // IPv6 and the tunnel's own adapter do not count.
  setIf({{"eth0", true, false, {"192.0.2.21", "2001:db8::9"}}, {"Ormesk", true, false, {"10.96.1.2"}}});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(engine->rejoins, 0);
  setIf({{"eth0", true, false, {"192.0.2.22"}}});
  ASSERT_TRUE(testing_support::LogCapture::eventually([&] { return engine->rejoins == 1; }));
  // Losing the last address is logged but brings no rejoin, as the count of one below confirms.
  setIf({});
  ASSERT_TRUE(testing_support::LogCapture::eventually([&] { return log.has("net.down"); }));
  EXPECT_EQ(log.with("net.up").size(), 1u);
  EXPECT_EQ(engine->rejoins, 1);
  net->stopKeepers();
}

}  // namespace
