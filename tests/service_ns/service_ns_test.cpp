// The service role for real: `kvarnel-lab service` in a network namespace of its own, with our
// engine on the TUN device "Ormesk" against Debian's wireguard-go in a second namespace, driven
// over the Unix-socket link by the app half of the link.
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

std::string profileDoc(const std::string& clientPriv, const std::string& serverPub, int64_t until) {
  return R"({"installId":"w-ns","userId":"u-ns","privateKey":")" + clientPriv + R"(","address":"10.96.0.7/32",)" +
         R"("publicKey":")" + serverPub + R"(","endpoint":"10.1.0.2:51820","until":)" + std::to_string(until) +
         R"(,"names":["listed.example"],"ranges":["10.97.0.0/24"]})";
}

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

class ServiceInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::canUseNamespaces()) GTEST_SKIP() << "needs root, /dev/net/tun and ip";
    cli = std::make_unique<Netns>("svc");
    srv = std::make_unique<Netns>("wgs");
    testing_support::joinVeth(*cli, "10.1.0.1/24", *srv, "10.1.0.2/24");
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
    socket = work.file("svc.sock");
    startService();
  }

  void startService() {
    service = std::make_unique<Process>(std::vector<std::string>{
        "ip", "netns", "exec", cli->name(), KV_LAB_BIN, "service", "--tunnel", "--dir", svcDir(), "--socket", socket,
        "--machine-key", work.file("machine.key"), "--term-check-ms", "300"});
    // A killed service leaves its socket file behind: wait for the new one to answer.
    ASSERT_TRUE(waitUntil([&] { return os::dialLink(socket, 0ms).ok(); }, 30s, "the service's link socket"))
        << service->output();
  }
  std::string svcDir() const { return work.file("service"); }
  std::string log() const {
    auto t = os::readFile(os::joinPath(svcDir(), "vpn.log"));
    return t ? *t : "";
  }
  bool logHas(const std::string& line) const { return logCount(line) > 0; }
  int logCount(const std::string& line) const {
    std::string text = log(), needle = " " + line + "\n";
    int n = 0;
    for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
    return n;
  }
  // Waits for one more LINE than there was before the action.
  bool waitLogAfter(const std::string& line, int before, const std::string& what) {
    return waitUntil([&] { return logCount(line) > before; }, 30s, what);
  }

  // One app with its own data directory and its own connection.
  std::unique_ptr<program::AppLink> app(const std::string& tag) {
    program::AppLink::Options o;
    o.dataDir = work.file("app-" + tag);
    EXPECT_FALSE(os::makeDirs(o.dataDir));
    o.dial = [s = socket] { return os::dialLink(s); };
    return std::make_unique<program::AppLink>(std::move(o));
  }
  void setAppProfile(const std::string& tag, int64_t until) {
    ASSERT_FALSE(os::writeFileWhole(work.file("app-" + tag + "/session.json"),
                                    profileDoc(client.priv, server.pub, until)));
  }
  program::LinkReply ask(program::AppLink& a, const std::string& op, const std::string& secret = "") {
    auto r = a.exchange(op, "", secret, op == "up" ? 90s : 15s);
    EXPECT_TRUE(r.ok()) << op << ": " << r.err.message() << "\n" << service->output();
    return r ? *r : program::LinkReply{};
  }
  bool pingsThroughTunnel() { return cli->exec("ping -c1 -W2 10.97.0.1").ok(); }

  TempDir work;
  std::unique_ptr<Netns> cli, srv;
  testing_support::WgKeys server, client;
  std::unique_ptr<testing_support::WireguardGo> peer;
  std::string socket;
  std::unique_ptr<Process> service;
};

TEST_F(ServiceInNamespace, UpDownAndLeaveAcrossTwoConnections) {
  auto a = app("a");
  auto hello = ask(*a, "hello");
  EXPECT_TRUE(hello.ok);
  EXPECT_FALSE(hello.up);
  EXPECT_EQ(hello.build, 86);

  setAppProfile("a", now() + 3600);
  auto up = ask(*a, "up");
  ASSERT_TRUE(up.ok) << up.error << "\n" << log() << service->output();
  EXPECT_TRUE(up.up);
  EXPECT_TRUE(pingsThroughTunnel()) << "no traffic through the tunnel\n"
                                    << cli->exec("ip addr; ip route; ping -c1 -W2 10.97.0.1").output
                                    << peer->wg("show wg0").output << srv->exec("ip addr; ip route").output
                                    << service->output();
  EXPECT_TRUE(ask(*a, "up").up) << "a second up changes nothing";

  // The first app leaves while a second is connected: the tunnel stays.
  auto b = app("b");
  EXPECT_TRUE(ask(*b, "state").up);
  int before = logCount("svc.link close left=true links=1");
  a->leaveApp();
  ASSERT_TRUE(waitLogAfter("svc.link close left=true links=1", before, "the first link's close"));
  EXPECT_TRUE(ask(*b, "state").up);
  // The second ends without "leave" (a crashed app): still nothing changes.
  before = logCount("svc.link close left=false links=0");
  b->dropLinkNow();
  ASSERT_TRUE(waitLogAfter("svc.link close left=false links=0", before, "the second link's close"));
  auto c = app("c");
  EXPECT_TRUE(ask(*c, "state").up);
  EXPECT_TRUE(pingsThroughTunnel());

  auto down = ask(*c, "down");
  EXPECT_TRUE(down.ok);
  EXPECT_FALSE(down.up);
  EXPECT_FALSE(pingsThroughTunnel());
  auto again = ask(*c, "down");
  EXPECT_TRUE(again.ok);
  EXPECT_FALSE(again.up);

  // The last app leaves: the tunnel goes.
  setAppProfile("c", now() + 3600);
  ASSERT_TRUE(ask(*c, "up").up);
  before = logCount("svc.link close left=true links=0");
  c->leaveApp();
  ASSERT_TRUE(waitLogAfter("svc.link close left=true links=0", before, "the last link's close"));
  auto d = app("d");
  EXPECT_FALSE(ask(*d, "state").up);
  EXPECT_FALSE(cli->exec("ip link show Ormesk").ok()) << "the adapter outlived the leave";
}

TEST_F(ServiceInNamespace, TermRefusalsAndTheSecret) {
  auto a = app("a");
  // An expired profile is stored, but cannot start a tunnel.
  setAppProfile("a", now() - 30);
  auto expired = ask(*a, "up");
  EXPECT_FALSE(expired.ok);
  EXPECT_EQ(expired.error, "closed");
  EXPECT_FALSE(expired.up);

  // A profile that does not decode is refused and not stored.
  std::string stored = *os::readFile(os::joinPath(svcDir(), "session.json"));
  ASSERT_FALSE(os::writeFileWhole(work.file("app-a/session.json"), R"({"until":"tomorrow"})"));
  auto bad = ask(*a, "state");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "profile");
  EXPECT_EQ(*os::readFile(os::joinPath(svcDir(), "session.json")), stored);

  // A term that ends while the tunnel runs stops it at the next check.
  setAppProfile("a", now() + 3);
  ASSERT_TRUE(ask(*a, "up").up) << log();
  ASSERT_TRUE(waitUntil([&] { return !ask(*a, "state").up; }, 60s, "the term watch to stop the tunnel"));
  EXPECT_TRUE(logHas("tun.stop by=expired")) << log();

  // The device secret: none, stored once, never replaced, never in the clear.
  auto none = ask(*a, "secret-get");
  EXPECT_TRUE(none.ok && none.keeps);
  EXPECT_EQ(none.secret, "");
  EXPECT_TRUE(ask(*a, "secret-put", "dev-secret-ns").ok);
  auto other = ask(*a, "secret-put", "another");
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.error, "secret");
  EXPECT_EQ(ask(*a, "secret-get").secret, "dev-secret-ns");
  auto file = os::readFile(os::joinPath(svcDir(), "device.key"));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->find("dev-secret-ns"), std::string::npos);
  EXPECT_EQ(log().find("dev-secret-ns"), std::string::npos);
}

TEST_F(ServiceInNamespace, KilledWhileUpLeavesNothingStale) {
  auto a = app("a");
  setAppProfile("a", now() + 3600);
  ASSERT_TRUE(ask(*a, "up").up) << log();
  ASSERT_TRUE(pingsThroughTunnel());
  service->stop(SIGKILL);
  a.reset();
  // The TUN device and its routes go with the process.
  ASSERT_TRUE(waitUntil([&] { return !cli->exec("ip link show Ormesk").ok(); }, 30s, "the adapter to vanish"));

  startService();  // the same socket path: the stale socket file is replaced
  auto b = app("b");
  auto st = ask(*b, "state");
  EXPECT_TRUE(st.ok);
  EXPECT_FALSE(st.up);
  setAppProfile("b", now() + 3600);
  auto up = ask(*b, "up");
  ASSERT_TRUE(up.ok) << up.error << "\n" << log();
  EXPECT_TRUE(up.up);
  EXPECT_TRUE(pingsThroughTunnel());

  // A stop from the control manager's stand-in takes the tunnel down before the process ends.
  EXPECT_EQ(service->stop(SIGTERM, 30s), 0);
  EXPECT_TRUE(logHas("svc.stop"));
  EXPECT_FALSE(cli->exec("ip link show Ormesk").ok());
}

}  // namespace
