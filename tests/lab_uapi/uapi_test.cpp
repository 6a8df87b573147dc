// The daemon's configuration socket against a recording device: the protocol's framing on a
// socket pair, and wireguard-tools' own `wg show` and `wg set` against the real socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "hosts/lab/uapi_server.h"
#include "tests/support/linux/netns.h"

namespace {

class RecordingDevice : public wg::Device {
 public:
  std::string getText;
  base::Error getError;
  std::mutex mu;
  std::vector<std::string> sets;

  base::Error set(std::string_view config) override {
    std::lock_guard l(mu);
    if (config.find("listen_port=1\n") != std::string_view::npos) return base::fail("invalid");
    if (config.find("fail=io") != std::string_view::npos) return base::fail("io");
    sets.emplace_back(config);
    return {};
  }
  base::Result<std::string> get() override {
    if (getError) return getError;
    return getText;
  }
  base::Error up() override { return {}; }
  base::Error down() override { return {}; }
  void close() override {}
  base::Error bindUpdate() override { return {}; }
  std::shared_ptr<wg::Peer> lookupPeer(const std::array<uint8_t, 32>&) override { return nullptr; }
  void sendHandshakeInitiation(wg::Peer&, bool) override {}
  void allowImmediateInitiation(wg::Peer&) override {}
};

int errnoOf(const base::Error& e) { return e.is("invalid") ? 22 : 5; }

// Sends the whole request, closes the sending side, returns everything the server answered.
std::string exchange(RecordingDevice& dev, const std::string& request, size_t limit = 1 << 20) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::thread server([&] {
    lab::serveUapiConnection(sv[1], dev, errnoOf, limit);
    ::close(sv[1]);
  });
  EXPECT_EQ(::send(sv[0], request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  ::shutdown(sv[0], SHUT_WR);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(sv[0], buf, sizeof buf, 0)) > 0) reply.append(buf, size_t(n));
  server.join();
  ::close(sv[0]);
  return reply;
}

TEST(UapiServer, FramesOperations) {
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
    std::vector<std::string> applied;
  };
  const Case cases[] = {
      {"get", "get=1\n\n", "private_key=ab\nlisten_port=7\nerrno=0\n\n", {}},
      {"set", "set=1\nlisten_port=5\nreplace_peers=true\n\n", "errno=0\n\n", {"listen_port=5\nreplace_peers=true\n"}},
      {"several on one connection", "set=1\njc=4\n\nget=1\n\nset=1\njmin=40\n\n",
       "errno=0\n\nprivate_key=ab\nlisten_port=7\nerrno=0\n\nerrno=0\n\n", {"jc=4\n", "jmin=40\n"}},
      {"refused set reports the device's errno", "set=1\nlisten_port=1\n\nset=1\nfail=io\n\n",
       "errno=22\n\nerrno=5\n\n", {}},
      {"set cut short is not applied", "set=1\nlisten_port=5\n", "errno=71\n\n", {}},
      {"unknown operation", "put=1\n\n", "errno=22\n\n", {}},
      {"get with trailing garbage", "get=1\nx\n", "errno=22\n\n", {}},
      {"empty set", "set=1\n\n", "errno=0\n\n", {""}},
  };
  for (auto& c : cases) {
    RecordingDevice dev;
    dev.getText = "private_key=ab\nlisten_port=7";  // the server ends the last line itself
    EXPECT_EQ(exchange(dev, c.request), c.reply) << c.name;
    EXPECT_EQ(dev.sets, c.applied) << c.name;
  }
  RecordingDevice failing;
  failing.getError = base::fail("io");
  EXPECT_EQ(exchange(failing, "get=1\n\n"), "errno=5\n\n");

  RecordingDevice big;
  std::string huge = "set=1\n";
  for (int i = 0; i < 200; ++i) huge += "allowed_ip=10.0.0.0/24\n";
  huge += "\n";
  EXPECT_EQ(exchange(big, huge, 1000), "errno=90\n\n") << "a request over the limit";
  EXPECT_TRUE(big.sets.empty());
}

TEST(UapiServer, WireguardToolsDriveIt) {
  if (::geteuid() != 0 || ::access("/usr/bin/wg", X_OK) != 0) GTEST_SKIP() << "needs root and wireguard-tools";
  ::mkdir("/var/run/wireguard", 0755);
  std::string name = testing_support::uniqueName("kvs");
  std::string path = "/var/run/wireguard/" + name + ".sock";
  RecordingDevice dev;
  auto keys = testing_support::makeKeys();
  auto peer = testing_support::makeKeys();
  dev.getText = "private_key=" + keys.privHex + "\nlisten_port=51820\npublic_key=" + peer.pubHex +
                "\nendpoint=10.9.0.2:51821\nlast_handshake_time_sec=1700000000\nlast_handshake_time_nsec=0\n"
                "tx_bytes=1234\nrx_bytes=5678\npersistent_keepalive_interval=25\nallowed_ip=0.0.0.0/0\n"
                "allowed_ip=::/0\nprotocol_version=1\n";
  lab::UapiServer server(dev, errnoOf);
  ASSERT_FALSE(server.listen(path));
  // A second daemon on the same name is refused while the first answers.
  lab::UapiServer second(dev, errnoOf);
  EXPECT_TRUE(second.listen(path));

  auto show = testing_support::run("/usr/bin/wg show " + name + " dump");
  ASSERT_TRUE(show.ok()) << show.output;
  EXPECT_EQ(show.output, keys.priv + "\t" + keys.pub + "\t51820\toff\n" + peer.pub +
                             "\t(none)\t10.9.0.2:51821\t0.0.0.0/0,::/0\t1700000000\t5678\t1234\t25\n");

  auto set = testing_support::run("/usr/bin/wg set " + name + " listen-port 5000 peer " + peer.pub +
                                  " endpoint 10.9.0.3:7 allowed-ips 10.0.0.0/24 persistent-keepalive 25");
  ASSERT_TRUE(set.ok()) << set.output;
  ASSERT_EQ(dev.sets.size(), 1u);
  const std::string& s = dev.sets[0];
  for (const std::string& line : std::vector<std::string>{"listen_port=5000\n", "public_key=" + peer.pubHex + "\n", "endpoint=10.9.0.3:7\n",
                                 "persistent_keepalive_interval=25\n", "allowed_ip=10.0.0.0/24\n"})
    EXPECT_NE(s.find(line), std::string::npos) << line << " in " << s;

  // A client that sends everything and then reads to the end of the stream gets its answer
  // and the end (the lab's uapi client works this way).
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(::send(fd, "get=1\n\n", 7, 0), 7);
  ::shutdown(fd, SHUT_WR);
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, size_t(n));
  EXPECT_EQ(n, 0) << "no end of stream after the answer";
  EXPECT_EQ(all, dev.getText + "errno=0\n\n");
  ::close(fd);

  auto refused = testing_support::run("/usr/bin/wg set " + name + " listen-port 1");
  EXPECT_FALSE(refused.ok()) << "a refused set must fail the tool: " << refused.output;
  server.stop();
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "socket left behind";
}

}  // namespace
