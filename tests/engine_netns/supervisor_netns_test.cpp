// The supervisor with our real engine against Debian's wireguard-go servers in network
// namespaces of its own: entrances that are dead, dropped or alive, rotation when a live server
// stops answering, and signed push messages through the tunnel.
#include "base/text.h"
#include "tests/engine_netns/lab.h"

using namespace supervisor_lab;

namespace {

TEST_F(SupervisorNetns, ComesUpOnTheLiveEntranceAmongDeadOnes) {
  Server live(*srv, "wg0", 51820, client.pub, "10.96.0.1");
  Server dropped(*srv, "wg1", 51822, client.pub, "");
  dropUdpPort(51822);
  auto p = profileFor({{kServer + ":51821", live.keys.pub},  // nobody listens
                       {dropped.endpoint(), dropped.keys.pub},
                       {live.endpoint(), live.keys.pub}});
  ASSERT_FALSE(start(p));
  EXPECT_EQ(endpoints(), std::vector<std::string>{live.endpoint()});
  EXPECT_EQ(log.with("tun."), (std::vector<std::string>{"tun.next endpoint=" + dropped.endpoint(),
                                                        "tun.next endpoint=" + live.endpoint(),
                                                        "tun.ready endpoint=" + live.endpoint()}));
  EXPECT_EQ(dropped.lastHandshake(), 0);
  EXPECT_GT(live.lastHandshake(), 0);
  must(cli->exec("ping -c1 -W5 10.96.0.1"), "ping through the tunnel");
}

TEST_F(SupervisorNetns, RotatesWhenTheLiveServerStopsAnswering) {
  Server first(*srv, "wg0", 51820, client.pub, "");
  Server second(*srv, "wg1", 51823, client.pub, "");
  ASSERT_FALSE(start(profileFor({{first.endpoint(), first.keys.pub}, {second.endpoint(), second.keys.pub}})));
  ASSERT_TRUE(recordedLast(first.endpoint()));
  dropUdpPort(51820);
  // One round (10 s) plus the failed proof (2 s) and the new handshake (2 s), with room for load.
  EXPECT_TRUE(waitUntil([&] { return recordedLast(second.endpoint()); }, 40s, "OnEndpoint with the second server"));
  EXPECT_GT(second.lastHandshake(), 0);
  EXPECT_TRUE(log.has("tun.ready endpoint=" + second.endpoint()));
  auto s = engine->state();
  EXPECT_EQ(s.index, 1);
  EXPECT_EQ(s.live, 1);
}

// openssl signs; our verifier checks.
struct Signer {
  TempDir dir;
  std::string pubB64;
  Signer() {
    must(testing_support::run("openssl genpkey -algorithm ed25519 -out " + dir.file("k.pem")), "genpkey");
    auto pub = testing_support::run("openssl pkey -in " + dir.file("k.pem") + " -pubout -outform DER | tail -c 32 | base64");
    pubB64 = std::string(base::trimSpace(pub.output));
  }
  std::string sign(const std::string& body) {
    EXPECT_FALSE(os::writeFileWhole(dir.file("body"), body));
    auto r = testing_support::run("openssl pkeyutl -sign -rawin -inkey " + dir.file("k.pem") + " -in " +
                                  dir.file("body") + " -out " + dir.file("sig") + " && cat " + dir.file("sig"));
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_EQ(r.output.size(), 64u);
    return r.output;
  }
};

TEST_F(SupervisorNetns, SignedPushThroughTheTunnelReplacesTheEntrances) {
  Signer signer;
  client::settings().pushKey = signer.pubB64;
  TempDir state;
  client::hooks().StateDir = state.path();
  Server live(*srv, "wg0", 51820, client.pub, "10.96.0.1");
  Server other(*srv, "wg1", 51824, client.pub, "");
  ASSERT_FALSE(start(profileFor({{live.endpoint(), live.keys.pub}})));

  // A listener on the client's tunnel address sees what the system is handed.
  int sock = -1;
  cli->enter([&] {
    sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(37641);
    ::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{0, 200000};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  });
  ASSERT_GE(sock, 0);
  auto received = [&] {
    char buf[2048];
    std::string got;
    for (int i = 0; i < 10; ++i) {
      auto n = ::recv(sock, buf, sizeof buf, 0);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    return got;
  };

  auto sendFromServer = [&](const std::string& payload) {
    must(srv->exec("python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); "
                   "s.sendto(sys.stdin.buffer.read(), (\"" + kClientTunnel + "\", 37641))'",
                   payload),
         "send push");
  };
  std::string body = R"({"version":1,"entries":[{"ip":")" + kServer + R"(","port":51824,"publicKey":")" +
                     other.keys.pub + R"("}],"subscribe":{"ios":false,"android":false}})";

  // A bad signature is no push: ordinary traffic, handed to the system, and the list stays.
  std::string bad = signer.sign(body);
  bad[10] ^= 1;
  sendFromServer("OMC1" + bad + body);
  EXPECT_EQ(received(), "OMC1" + bad + body);
  EXPECT_EQ(engine->state().list.at(0).Endpoint, live.endpoint());

  sendFromServer("OMC1" + signer.sign(body) + body);
  EXPECT_TRUE(waitUntil([&] { return log.has("push.ready endpoint=" + other.endpoint()); }, 30s, "push.ready"));
  EXPECT_EQ(received(), "");  // the push never reached the system
  ::close(sock);
  EXPECT_TRUE(waitUntil([&] { return recordedLast(other.endpoint()); }, 10s, "OnEndpoint with the pushed entrance"));
  EXPECT_TRUE(waitUntil([&] { return other.lastHandshake() > 0; }, 20s, "a handshake with the pushed entrance"));
  auto stored = client::Load(state.path());
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->Entrances.size(), 1u);
  EXPECT_EQ(stored->Entrances[0].Endpoint, other.endpoint());
}

}  // namespace
