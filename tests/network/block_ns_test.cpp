// The lab service's traffic block for real: `kvarnel-lab service --tunnel` in a namespace of its
// own, its engine against wireguard-go in a second one that also stands for the outside world.
// A listed range is reachable only through the tunnel, global IPv6 is refused, and a killed
// service's table is gone once the next one has started.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "os/file.h"
#include "program/link/app.h"
#include "tests/support/linux/netns.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Netns;
using testing_support::Process;
using testing_support::TempDir;
using testing_support::waitUntil;

class BlockInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::canUseNamespaces() || !testing_support::run("command -v nft").ok()) {
      GTEST_SKIP() << "needs root, /dev/net/tun, ip and nft";
    }
    cli = std::make_unique<Netns>("kvncc");
    srv = std::make_unique<Netns>("kvncs");
    testing_support::joinVeth(*cli, "10.1.0.1/24", *srv, "10.1.0.2/24");
    // IPv6 on the same link, and a host of the listed range behind the server: reachable both
    // directly over the link and through the tunnel.
    auto six = cli->exec("ip -6 addr add 2001:db8:1::1/64 dev $(ip -o link show type veth | cut -d: -f2 | cut -d@ -f1) nodad"
                         " && ip route add 10.55.0.0/16 via 10.1.0.2");
    ASSERT_TRUE(six.ok()) << six.output;
    six = srv->exec("ip -6 addr add 2001:db8:1::2/64 dev $(ip -o link show type veth | cut -d: -f2 | cut -d@ -f1) nodad"
                    " && ip addr add 10.55.0.1/32 dev lo && ip addr add 198.51.100.7/32 dev lo");
    ASSERT_TRUE(six.ok()) << six.output;
    server = testing_support::makeKeys();
    client = testing_support::makeKeys();
    peer = std::make_unique<testing_support::WireguardGo>(*srv, "wg0");
    ASSERT_TRUE(peer->waitReady()) << peer->process().output();
    auto set = peer->wg("set wg0 private-key /dev/stdin listen-port 51820 peer " + client.pub +
                            " allowed-ips 10.96.0.7/32",
                        server.priv + "\n");
    ASSERT_TRUE(set.ok()) << set.output;
    auto up = srv->exec("ip addr add 10.97.0.1/24 dev wg0 && ip link set wg0 up && ip route add 10.96.0.0/15 dev wg0");
    ASSERT_TRUE(up.ok()) << up.output;
    ASSERT_TRUE(cli->exec("ping -c1 -W5 2001:db8:1::2").ok()) << "IPv6 on the link before any block";
    socket = work.file("svc.sock");
    ASSERT_FALSE(os::writeFileWhole(work.file("resolv.conf"), "nameserver 192.0.2.53\n"));
    startService();
  }

  void startService() {
    ASSERT_FALSE(os::removeFile(socket));  // a killed service leaves its socket file behind
    service = std::make_unique<Process>(std::vector<std::string>{
        "ip", "netns", "exec", cli->name(), KV_LAB_BIN, "service", "--tunnel", "--dir", svcDir(), "--socket", socket,
        "--machine-key", work.file("machine.key"), "--dns", "192.0.2.53", "--resolv", work.file("resolv.conf")});
    // Waiting by dialling would be an app connecting, which arms the block: wait for the file.
    ASSERT_TRUE(waitUntil([&] { return os::fileExists(socket); }, 30s, "the service's link socket"))
        << service->output();
  }
  std::string svcDir() const { return work.file("service"); }
  std::string log() const {
    auto t = os::readFile(os::joinPath(svcDir(), "vpn.log"));
    return t ? *t : "";
  }
  std::string resolv() const {
    auto t = os::readFile(work.file("resolv.conf"));
    return t ? *t : "";
  }
  std::string table() const { return cli->exec("nft list table inet kvarnel 2>&1").output; }
  bool hasTable() const { return cli->exec("nft list table inet kvarnel").ok(); }

  std::unique_ptr<program::AppLink> app(const std::string& tag) {
    program::AppLink::Options o;
    o.dataDir = work.file("app-" + tag);
    EXPECT_FALSE(os::makeDirs(o.dataDir));
    o.dial = [s = socket] { return os::dialLink(s); };
    auto doc = R"({"installId":"w-ns","userId":"u-ns","privateKey":")" + client.priv +
               R"(","address":"10.96.0.7/32","publicKey":")" + server.pub +
               R"(","endpoint":"10.1.0.2:51820","until":)" + std::to_string(std::time(nullptr) + 3600) +
               R"(,"names":["Listed.Example."],"ranges":["10.55.0.0/24","10.97.0.0/24","2001:db8::/32"]})";
    EXPECT_FALSE(os::writeFileWhole(os::joinPath(o.dataDir, "session.json"), doc));
    return std::make_unique<program::AppLink>(std::move(o));
  }
  program::LinkReply ask(program::AppLink& a, const std::string& op) {
    auto r = a.exchange(op, "", "", op == "up" ? 90s : 15s);
    EXPECT_TRUE(r.ok()) << op << ": " << r.err.message() << "\n" << service->output();
    return r ? *r : program::LinkReply{};
  }
  bool reaches(const std::string& args) { return cli->exec("ping -c1 -W2 " + args).ok(); }
  bool sendsUdp(const std::string& addr, int port) {
    return cli->exec("bash -c 'echo q >/dev/udp/" + addr + "/" + std::to_string(port) + "'").ok();
  }

  TempDir work;
  std::unique_ptr<Netns> cli, srv;
  testing_support::WgKeys server, client;
  std::unique_ptr<testing_support::WireguardGo> peer;
  std::string socket;
  std::unique_ptr<Process> service;
};

TEST_F(BlockInNamespace, ListedRangeOnlyThroughTheTunnelNoGlobalIPv6NothingStaleAfterAKill) {
  // Released until an app connects: nothing is blocked.
  EXPECT_TRUE(reaches("10.55.0.1")) << "the listed host over the link\n" << table();
  EXPECT_TRUE(sendsUdp("10.1.0.9", 443));
  EXPECT_FALSE(hasTable());

  // An app connects: the block's tunnel-down form.
  ASSERT_FALSE(os::writeFileWhole(os::joinPath(svcDir(), "addresses.txt"), "198.51.100.7\n"));
  auto a = app("a");
  EXPECT_TRUE(ask(*a, "state").ok);
  ASSERT_TRUE(waitUntil([&] { return table().find("10.55.0.0/24") != std::string::npos; }, 30s, "the block table"))
      << log();
  EXPECT_FALSE(reaches("10.55.0.1")) << "a listed range outside the tunnel\n" << table();
  EXPECT_FALSE(reaches("-6 2001:db8:1::2")) << "global IPv6\n" << table();
  EXPECT_TRUE(reaches("10.1.0.2")) << "what is not listed goes as before";
  // QUIC only to the entrance; the send itself is refused.
  EXPECT_FALSE(sendsUdp("10.1.0.9", 443)) << table();
  EXPECT_TRUE(sendsUdp("10.1.0.2", 443)) << table();
  EXPECT_TRUE(sendsUdp("10.1.0.9", 444)) << table();
  EXPECT_NE(resolv().find("# Kvarnel-0 server=127.0.0.1: listed.example .listed.example\n"), std::string::npos)
      << resolv();
  EXPECT_NE(resolv().find("nameserver 192.0.2.53\n"), std::string::npos) << resolv();

  // Tunnel up: the listed range and the extra address through it, and only through it.
  auto up = ask(*a, "up");
  ASSERT_TRUE(up.ok && up.up) << up.error << "\n" << log() << service->output();
  EXPECT_TRUE(reaches("10.55.0.1")) << "the listed host through the tunnel\n"
                                    << table() << cli->exec("ip route").output << log();
  EXPECT_FALSE(reaches("-I 10.1.0.1 10.55.0.1")) << "from an address outside the tunnel\n" << table();
  EXPECT_TRUE(waitUntil([&] { return cli->exec("ip route show dev Ormesk").output.find("198.51.100.7") != std::string::npos; },
                        30s, "the extra address's host route"))
      << log();
  EXPECT_TRUE(reaches("198.51.100.7"));
  EXPECT_FALSE(reaches("-6 2001:db8:1::2"));
  EXPECT_NE(resolv().find("\nnameserver 10.97.0.53\n"), std::string::npos) << resolv();

  // Killed while up: the table outlives the process until the next start sweeps it.
  service->stop(SIGKILL);
  a.reset();
  ASSERT_TRUE(waitUntil([&] { return !cli->exec("ip link show Ormesk").ok(); }, 30s, "the adapter to vanish"));
  EXPECT_TRUE(hasTable());
  startService();
  ASSERT_TRUE(waitUntil([&] { return !hasTable(); }, 30s, "the stale table to be swept")) << table() << log();
  EXPECT_TRUE(waitUntil([&] { return log().find(" wfp.sweep stale=5\n") != std::string::npos; }, 30s,
                        "the sweep's log line"))
      << log();
  EXPECT_TRUE(reaches("10.55.0.1")) << "released again";
  // The neighbour entry may have to be found again after the refusals.
  EXPECT_TRUE(waitUntil([&] { return reaches("-6 2001:db8:1::2"); }, 30s, "IPv6 once released"))
      << cli->exec("ip -6 neigh; ip -6 addr; ip -6 route").output << table();
  EXPECT_EQ(cli->exec("ip route").output.find("Ormesk"), std::string::npos);

  // Connect, then stop as the control manager does: the block goes with the service.
  auto b = app("b");
  EXPECT_TRUE(ask(*b, "state").ok);
  ASSERT_TRUE(waitUntil([&] { return hasTable(); }, 30s, "the block table"));
  b.reset();
  EXPECT_EQ(service->stop(SIGTERM, 30s), 0);
  EXPECT_FALSE(hasTable()) << table();
  EXPECT_EQ(resolv(), "# Written by the Kvarnel service.\nnameserver 192.0.2.53\n");
}

}  // namespace
