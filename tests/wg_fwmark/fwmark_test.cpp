// `wg set fwmark` on our engine marks its sockets: in a namespace whose policy routing reaches
// the peer only for marked packets, the tunnel works exactly while the mark is set, also on the
// sockets a new listen port opens.
#include <gtest/gtest.h>

#include "tests/support/linux/netns.h"

namespace {

using namespace std::chrono_literals;
using testing_support::KvarnelWg;
using testing_support::Netns;
using testing_support::WireguardGo;

bool canRun() {
  return testing_support::canUseNamespaces() && ::access("/usr/bin/wireguard-go", X_OK) == 0 &&
         ::access("/usr/bin/wg", X_OK) == 0;
}

bool ping(const Netns& ns, const std::string& to, const std::string& extra = "") {
  return ns.exec("ping -q -c 1 -W 2 " + extra + " " + to).ok();
}

TEST(Fwmark, TheTunnelTakesTheMarkedRoute) {
  if (!canRun()) GTEST_SKIP() << "needs root, /dev/net/tun, wireguard-go and wireguard-tools";
  Netns a("fa"), b("fb");
  testing_support::joinVeth(a, "192.168.78.1/24", b, "192.168.78.2/24");
  // In a, only packets marked 0x51 reach b's address; the others meet an unreachable route. The
  // local table still comes first, so what b sends is received; no reverse-path check in the way.
  auto r = a.exec(
      "for f in /proc/sys/net/ipv4/conf/*/rp_filter; do echo 0 > $f; done && "
      "ip route add unreachable 192.168.78.2/32 table 78 && ip rule add not fwmark 0x51 table 78 pref 100");
  ASSERT_TRUE(r.ok()) << r.output;
  ASSERT_FALSE(ping(a, "192.168.78.2")) << "unmarked packets reach b: the policy is not in effect";
  ASSERT_TRUE(ping(a, "192.168.78.2", "-m 81")) << "marked packets do not reach b";

  auto ka = testing_support::makeKeys(), kb = testing_support::makeKeys();
  const std::string ifa = testing_support::uniqueName("fm"), ifb = testing_support::uniqueName("fm");
  KvarnelWg ours(a, ifa);
  WireguardGo peer(b, ifb);
  ASSERT_TRUE(ours.waitReady());
  ASSERT_TRUE(peer.waitReady());
  struct Side {
    testing_support::WgDaemon& d;
    const Netns& ns;
    const std::string& ifn;
    std::string cmd, addr;
  } sides[] = {
      {ours, a, ifa,
       "set " + ifa + " private-key /dev/stdin listen-port 51830 peer " + kb.pub +
           " allowed-ips 10.78.0.2/32 endpoint 192.168.78.2:51831",
       "10.78.0.1/24"},
      {peer, b, ifb, "set " + ifb + " private-key /dev/stdin listen-port 51831 peer " + ka.pub + " allowed-ips 10.78.0.1/32",
       "10.78.0.2/24"},
  };
  for (auto& s : sides) {
    r = s.d.wg(s.cmd, (&s.d == &ours ? ka.priv : kb.priv) + "\n");
    ASSERT_TRUE(r.ok()) << s.cmd << ": " << r.output;
    r = s.ns.exec("ip addr add " + s.addr + " dev " + s.ifn + " && ip link set " + s.ifn + " up");
    ASSERT_TRUE(r.ok()) << r.output;
  }
  // Unmarked, the engine's initiations never leave.
  EXPECT_FALSE(ping(a, "10.78.0.2")) << "the tunnel worked without the mark";

  // wg takes the mark in hex and sends it in decimal; ours gives it back for wg to show.
  r = ours.wg("set " + ifa + " fwmark 0x51");
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(ours.wg("show " + ifa + " fwmark").output, "0x51\n");
  EXPECT_NE(ours.uapi("get=1\n\n").find("\nfwmark=81\n"), std::string::npos);
  ASSERT_TRUE(testing_support::waitUntil([&] { return ping(a, "10.78.0.2"); }, 60s,
                                         "a ping through the tunnel once the sockets are marked"));

  // The sockets of a new port carry the mark too: b follows a's new address from its packets.
  r = ours.wg("set " + ifa + " listen-port 51832");
  ASSERT_TRUE(r.ok()) << r.output;
  ASSERT_TRUE(testing_support::waitUntil([&] { return ping(a, "10.78.0.2"); }, 60s,
                                         "a ping through the tunnel from the new port"));
  EXPECT_NE(peer.wg("show " + ifb + " endpoints").output.find("192.168.78.1:51832"), std::string::npos);

  // 0 takes the mark off the open sockets.
  r = ours.wg("set " + ifa + " fwmark 0");
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(ours.wg("show " + ifa + " fwmark").output, "off\n");
  EXPECT_FALSE(ping(a, "10.78.0.2")) << "the tunnel still worked with the mark taken off";
}

}  // namespace
