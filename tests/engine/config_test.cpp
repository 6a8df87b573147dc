#include "client/engine/config.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace {

std::string key(uint8_t fill, size_t n = 32) { return base::base64Encode(std::vector<uint8_t>(n, fill)); }

client::Profile profile() {
  client::Profile p;
  p.PrivateKey = key(0x11);
  p.PublicKey = key(0xab);
  p.Endpoint = "198.51.100.7:51820";
  p.Obf.Jc = 4;
  p.Obf.Jmin = 40;
  p.Obf.Jmax = 70;
  p.Obf.S1 = 15;
  p.Obf.S2 = 68;
  p.Obf.H1 = 1234567890;
  p.Obf.H2 = 4294967295;
  p.Obf.H3 = 9000000000;
  p.Obf.H4 = -7;
  return p;
}

TEST(Uapi, ExactText) {
  auto t = client::UAPI(profile());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, "private_key="
                "1111111111111111111111111111111111111111111111111111111111111111\n"
                    "jc=4\njmin=40\njmax=70\ns1=15\ns2=68\nh1=1234567890\nh2=4294967295\nh3=9000000000\nh4=-7\n"
                    "replace_peers=true\n"
                    "public_key=abababababababababababababababababababababababababababababababab\n"
                    "endpoint=198.51.100.7:51820\n"
                    "persistent_keepalive_interval=25\n"
                    "replace_allowed_ips=true\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n");
}

TEST(Uapi, ZeroObfuscationIsStillWritten) {
  auto p = profile();
  p.Obf.Jc = p.Obf.Jmin = p.Obf.Jmax = p.Obf.S1 = p.Obf.S2 = p.Obf.H1 = p.Obf.H2 = p.Obf.H3 = p.Obf.H4 = 0;
  auto t = client::UAPI(p);
  ASSERT_TRUE(t.ok());
  EXPECT_NE(t->find("\njc=0\njmin=0\njmax=0\ns1=0\ns2=0\nh1=0\nh2=0\nh3=0\nh4=0\nreplace_peers=true\n"), std::string::npos);
}

TEST(Uapi, BadKeysFailWithKey) {
  auto p = profile();
  p.PublicKey = key(1, 31);
  EXPECT_TRUE(client::UAPI(p).err.is("key"));
  p = profile();
  p.PrivateKey = "not base64!";
  EXPECT_TRUE(client::UAPI(p).err.is("key"));
  p = profile();
  p.PrivateKey = "";
  EXPECT_TRUE(client::UAPI(p).err.is("key"));
}

TEST(Uapi, EndpointMustBeAnAddressAndPort) {
  // The endpoint is the one text written as it comes; anything else would add lines of its own.
  for (const char* good : {"198.51.100.7:51820", "[2001:db8::1]:443", "198.51.100.7:1", "198.51.100.7:65535"}) {
    auto p = profile();
    p.Endpoint = good;
    auto t = client::UAPI(p);
    ASSERT_TRUE(t.ok()) << good;
    EXPECT_NE(t->find(std::string("\nendpoint=") + good + "\npersistent_keepalive_interval=25\n"), std::string::npos);
  }
  for (const char* bad : {"198.51.100.7:51820\npublic_key=0000000000000000000000000000000000000000000000000000000000000000",
                          "198.51.100.7:51820\nallowed_ip=10.0.0.0/8", "198.51.100.7:51820\r", "host.example:51820",
                          "198.51.100.7", "198.51.100.7:0", "198.51.100.7:65536", "2001:db8::1:443", " 198.51.100.7:1", ""}) {
    auto p = profile();
    p.Endpoint = bad;
    EXPECT_TRUE(client::UAPI(p).err.is("endpoint")) << bad;
  }
}

TEST(KeyHex, PaddedUnpaddedAndWrongSizes) {
  std::string padded = key(0x5a);
  ASSERT_EQ(padded.size(), 44u);
  std::string bare = padded.substr(0, 43);
  auto a = client::keyHex(padded), b = client::keyHex(bare);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
  std::string want;
  for (int i = 0; i < 32; ++i) want += "5a";
  EXPECT_EQ(*a, want);
  for (const std::string& bad : {key(1, 31), key(1, 33), std::string(""), padded.substr(0, 42), padded + "=",
                                 std::string(44, '*')}) {
    EXPECT_TRUE(client::keyHex(bad).err.is("key")) << bad;
  }
}

TEST(Readings, PeerKeyFromTheFirstPublicKeyLine) {
  std::string hex = std::string(64, 'c');
  struct Case {
    std::string text;
    bool found;
  } cases[] = {
      {"private_key=" + std::string(64, '1') + "\npublic_key=" + hex + "\nendpoint=1.2.3.4:5\n", true},
      {"public_key=  " + hex + " \n", true},
      {"public_key=" + hex.substr(2) + "\npublic_key=" + hex + "\n", false},  // first line decides
      {"public_key=zz" + hex.substr(2) + "\n", false},
      {"listen_port=1\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto k = client::peerKeyOf(c.text);
    EXPECT_EQ(k.has_value(), c.found) << c.text;
    if (k) {
      EXPECT_EQ(base::hexEncode(*k), hex);
    }
  }
}

TEST(Readings, LastHandshake) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      {"public_key=aa\nlast_handshake_time_sec=1772352942\nlast_handshake_time_nsec=5\n", 1772352942},
      {"last_handshake_time_sec=0\n", std::nullopt},
      {"last_handshake_time_sec=-5\n", std::nullopt},
      {"last_handshake_time_sec=x\nlast_handshake_time_sec=0\nlast_handshake_time_sec=77\n", 77},
      {"last_handshake_time_sec=12abc\n", std::nullopt},
      {"last_handshake_time_sec=99999999999999999999\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(client::lastHandshakeOf(c.text), c.want) << c.text;
}

TEST(Readings, WithEntranceCopiesOnlyTheEntranceFields) {
  auto p = profile();
  p.Names = {"example.test"};
  client::Entrance e{"203.0.113.1:443", key(0xcd), 1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto c = client::withEntrance(p, e);
  EXPECT_EQ(c.Endpoint, "203.0.113.1:443");
  EXPECT_EQ(c.PublicKey, e.PublicKey);
  EXPECT_EQ((std::vector<int64_t>{c.Obf.Jc, c.Obf.Jmin, c.Obf.Jmax, c.Obf.S1, c.Obf.S2, c.Obf.H1, c.Obf.H2, c.Obf.H3, c.Obf.H4}),
            (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(c.PrivateKey, p.PrivateKey);
  EXPECT_EQ(c.Names, p.Names);
}

}  // namespace
