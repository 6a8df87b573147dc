#include "wg/uapi.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kPriv = std::string(62, 'a') + "48";
const std::string kPub = std::string(64, 'b');

TEST(ConfigText, ParsesTheTunnelText) {
  std::string text = "private_key=" + kPriv +
                     "\njc=4\njmin=40\njmax=70\ns1=15\ns2=68\nh1=4294967295\nh2=2\nh3=0\nh4=7\n"
                     "replace_peers=true\npublic_key=" +
                     kPub +
                     "\nendpoint=203.0.113.9:51820\npersistent_keepalive_interval=25\n"
                     "replace_allowed_ips=true\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n";
  auto r = wg::parseConfig(text);
  ASSERT_TRUE(r.ok()) << r.err.message();
  auto& c = r.value;
  ASSERT_TRUE(c.privateKey);
  EXPECT_EQ((*c.privateKey)[31], 0x48);
  const uint32_t want[9] = {4, 40, 70, 15, 68, 4294967295u, 2, 0, 7};
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(c.obfuscation[i]) << i;
    EXPECT_EQ(*c.obfuscation[i], want[i]) << i;
  }
  EXPECT_TRUE(c.replacePeers);
  ASSERT_EQ(c.peers.size(), 1u);
  auto& p = c.peers[0];
  EXPECT_EQ(p.publicKey[0], 0xbb);
  ASSERT_TRUE(p.endpoint);
  EXPECT_EQ(p.endpoint->port, 51820);
  EXPECT_EQ(p.endpoint->addr[0], 203);
  EXPECT_EQ(p.persistentKeepalive, 25);
  EXPECT_TRUE(p.replaceAllowedIps);
  ASSERT_EQ(p.allowedIps.size(), 2u);
  EXPECT_TRUE(p.allowedIps[1].v6);
}

TEST(ConfigText, ErrorsAndTheirErrno) {
  struct Case {
    std::string text;
    const char* err;
    int errnoValue;
  } cases[] = {
      {"listen_port=51820\nbogus=1\n", "protocol", 71},
      {"no equals sign\n", "protocol", 71},
      {"=5\n", "protocol", 71},
      {"private_key=abc\n", "invalid", 22},
      {"private_key=" + std::string(63, 'a') + "g\n", "invalid", 22},
      {"listen_port=65536\n", "invalid", 22},
      {"listen_port=-1\n", "invalid", 22},
      {"h1=4294967296\n", "invalid", 22},  // type values are 32 bits on the wire
      {"jc=x\n", "invalid", 22},
      {"replace_peers=false\n", "invalid", 22},
      {"public_key=" + kPub + "\nendpoint=host.example:51820\n", "invalid", 22},
      {"public_key=" + kPub + "\nallowed_ip=10.0.0.0/40\n", "invalid", 22},
      {"public_key=" + kPub + "\npersistent_keepalive_interval=70000\n", "invalid", 22},
      {"public_key=" + kPub + "\nprotocol_version=2\n", "invalid", 22},
      {"public_key=" + kPub + "\nlisten_port=1\n", "protocol", 71},  // device keys come before peers
  };
  for (auto& c : cases) {
    auto r = wg::parseConfig(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.err.message(), c.err) << c.text;
    EXPECT_EQ(wg::uapiErrno(r.err), c.errnoValue) << c.text;
  }
  EXPECT_EQ(wg::uapiErrno({}), 0);
  EXPECT_EQ(wg::uapiErrno(base::fail("in use")), 98);
  EXPECT_EQ(wg::uapiErrno(base::fail("fwmark: operation not permitted")), 1);
  EXPECT_EQ(wg::uapiErrno(base::fail("fwmark: not supported on this system")), 95);
  EXPECT_EQ(wg::uapiErrno(base::fail("fwmark: no buffer space available")), 5);
}

TEST(ConfigText, PeerFlagsAndEmptyLines) {
  auto r = wg::parseConfig("\npublic_key=" + kPub + "\nremove=true\n\npublic_key=" + std::string(64, 'c') +
                           "\nupdate_only=true\npreshared_key=" + std::string(64, '0') + "\r\n");
  ASSERT_TRUE(r.ok()) << r.err.message();
  ASSERT_EQ(r.value.peers.size(), 2u);
  EXPECT_TRUE(r.value.peers[0].remove);
  EXPECT_TRUE(r.value.peers[1].updateOnly);
  EXPECT_TRUE(r.value.peers[1].presharedKey);
}

}  // namespace
