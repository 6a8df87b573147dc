// The Windows build of the engine over real sockets: the peer host (engine, in-memory TUN, the
// Winsock bind) runs under Wine in one namespace, our native daemon (kvarnel-lab wg) in another,
// joined by a veth, both with the same obfuscation values. Handshakes either way, every echo's
// payload checked, the obfuscation on the wire as the Windows side sends it, roaming of the
// native side, and the Windows bind reopened while traffic flows.
//
// Wine's server creates the sockets of its processes, so the Wine side gets a prefix of its own
// whose server is started inside the namespace and ended with it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/linux/netns.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Capture;
using testing_support::KvarnelWg;
using testing_support::Netns;
using testing_support::WgKeys;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// KV_PEER_EXE: the peer host to run (a .exe goes through KV_WINE_RUN with KV_WINE_PREFIX).
struct HostCommand {
  std::string exe = env("KV_PEER_EXE"), wineRun = env("KV_WINE_RUN"), prefix = env("KV_WINE_PREFIX");
  bool wine() const { return exe.size() > 4 && exe.substr(exe.size() - 4) == ".exe"; }
  bool usable() const { return !exe.empty() && ::access(exe.c_str(), R_OK) == 0 && (!wine() || !wineRun.empty()); }
  void stopWineServer() const {
    if (wine()) testing_support::run("WINEPREFIX=" + testing_support::shellQuote(prefix) + " /usr/lib/wine/wineserver -k");
  }
};

// The peer host as a child inside a namespace, spoken to over its standard input and output.
class PeerHost {
 public:
  PeerHost(const Netns& ns, const HostCommand& cmd) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = {"ip", "netns", "exec", ns.name()};
    if (cmd.wine()) argv.insert(argv.end(), {cmd.wineRun, cmd.prefix});
    argv.push_back(cmd.exe);
    errLog_ = "/tmp/kv-peer-host-" + std::to_string(::getpid()) + "-" + ns.name() + ".log";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int err = ::open(errLog_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) ::dup2(err, 2);
      ::setpgid(0, 0);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toHost_ = in[1];
    fromHost_ = out[0];
  }
  ~PeerHost() {
    if (toHost_ >= 0) {
      send("quit");
      ::close(toHost_);
    }
    if (pid_ > 0) {
      for (int i = 0; i < 200 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) ::usleep(25000);
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fromHost_ >= 0) ::close(fromHost_);
  }

  void send(const std::string& text) {
    std::string t = text + "\n";
    if (::write(toHost_, t.data(), t.size()) != ssize_t(t.size())) ADD_FAILURE() << "write to the peer host";
  }
  // The next line, or "" when none came within the limit.
  std::string line(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fromHost_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fromHost_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, size_t(n));
    }
  }
  std::string call(const std::string& cmd, std::chrono::milliseconds limit = 60s) {
    send(cmd);
    return line(limit);
  }
  std::string get() {
    send("get");
    std::string all;
    for (std::string l; (l = line(30s)) != "end";) {
      if (l.empty()) break;
      all += l + "\n";
    }
    return all;
  }
  std::string errors() const {
    std::ifstream f(errLog_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  pid_t pid_ = -1;
  int toHost_ = -1, fromHost_ = -1;
  std::string buf_, errLog_;
};

struct PingResult {
  uint64_t sent = 0, got = 0, bad = 0, us = 0;
};
PingResult parsePing(const std::string& l) {
  PingResult r;
  std::sscanf(l.c_str(), "ping sent=%lu got=%lu bad=%lu us=%lu", &r.sent, &r.got, &r.bad, &r.us);
  return r;
}

uint32_t le32(const std::vector<uint8_t>& p, size_t at) {
  return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 | uint32_t(p[at + 3]) << 24;
}

constexpr uint32_t kH1 = 1234567891, kH2 = 2345678912u, kH3 = 3456789123u, kH4 = 4012345678u;
constexpr int kJc = 3, kJmin = 30, kJmax = 60, kS1 = 20, kS2 = 40;

std::string obfuscation() {
  std::ostringstream s;
  s << "jc=" << kJc << "\njmin=" << kJmin << "\njmax=" << kJmax << "\ns1=" << kS1 << "\ns2=" << kS2 << "\nh1=" << kH1
    << "\nh2=" << kH2 << "\nh3=" << kH3 << "\nh4=" << kH4 << "\n";
  return s.str();
}

// Namespace "w" holds the peer host (veth 192.168.79.1, port 51831, tunnel 10.78.0.2), namespace
// "n" the native daemon (192.168.79.2, port 51830, tunnel 10.78.0.1/24).
class WgWine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::canUseNamespaces()) GTEST_SKIP() << "needs root, /dev/net/tun and ip";
    if (!cmd.usable()) GTEST_SKIP() << "KV_PEER_EXE names no peer host (the windows preset sets it)";
    cmd.stopWineServer();
    w = std::make_unique<Netns>("w");
    n = std::make_unique<Netns>("n");
    testing_support::joinVeth(*w, "192.168.79.1/24", *n, "192.168.79.2/24");
    ifn = testing_support::uniqueName("kq");
    daemon = std::make_unique<KvarnelWg>(*n, ifn);
    ASSERT_TRUE(daemon->waitReady()) << daemon->process().output();
    ASSERT_EQ(daemon->uapi("set=1\nprivate_key=" + native.privHex + "\nlisten_port=51830\n" + obfuscation() +
                           "public_key=" + host.pubHex + "\nendpoint=192.168.79.1:51831\nallowed_ip=10.78.0.2/32\n\n"),
              "errno=0\n\n");
    auto r = n->exec("ip addr add 10.78.0.1/24 dev " + ifn + " && ip link set " + ifn + " up");
    ASSERT_TRUE(r.ok()) << r.output;
    peer = std::make_unique<PeerHost>(*w, cmd);
    ASSERT_EQ(peer->line(120s), "ready") << peer->errors();
    ASSERT_EQ(configure("private_key=" + host.privHex + "\nlisten_port=51831\n" + obfuscation() + "public_key=" +
                        native.pubHex + "\nendpoint=192.168.79.2:51830\nallowed_ip=10.78.0.1/32\n"),
              "ok");
    ASSERT_EQ(peer->call("up"), "ok");
  }
  void TearDown() override {
    if (HasFailure() && peer) std::printf("peer host stderr:\n%s\n", peer->errors().c_str());
    peer.reset();
    daemon.reset();
    n.reset();
    w.reset();
    cmd.stopWineServer();
  }

  std::string configure(const std::string& text) {
    peer->send("set");
    peer->send(text);
    return peer->line(30s);
  }
  PingResult ping(int count, int size, int window) {
    auto l = peer->call("ping " + std::to_string(count) + " " + std::to_string(size) + " " + std::to_string(window), 180s);
    EXPECT_EQ(l.rfind("ping ", 0), 0u) << l;
    return parsePing(l);
  }
  std::string vethOf(const Netns& ns, const char* prefix) {
    auto v = ns.exec(std::string("ls /sys/class/net | grep '^") + prefix + "'").output;
    return v.substr(0, v.find('\n'));
  }

  HostCommand cmd;
  WgKeys host = testing_support::makeKeys(), native = testing_support::makeKeys();
  std::unique_ptr<Netns> w, n;
  std::string ifn;
  std::unique_ptr<KvarnelWg> daemon;
  std::unique_ptr<PeerHost> peer;
};

TEST_F(WgWine, TheWindowsSideInitiatesAndEveryEchoComesBackIntact) {
  Capture cap(*n, vethOf(*n, "vb"));
  for (int size : {8, 100, 1000, 1392}) {
    auto r = ping(300, size, 32);
    EXPECT_EQ(r.got, 300u) << "size " << size << ": a clean link loses nothing";
    EXPECT_EQ(r.bad, 0u) << "size " << size;
  }
  auto state = peer->get();
  EXPECT_NE(state.find("last_handshake_time_sec="), std::string::npos) << state;

  // As the native side sees the Windows side's datagrams: junk, then the padded initiation with
  // its replaced type; the answer padded with its own; transport under its type.
  auto seen = cap.seen();
  size_t initiations = 0, responses = 0, transport = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    const auto& d = seen[i];
    ASSERT_GE(d.payload.size(), 4u);
    uint32_t first = le32(d.payload, 0);
    EXPECT_TRUE(first < 1 || first > 4) << "a standard message type on the wire, datagram " << i;
    if (!d.outgoing && d.payload.size() == 148 + kS1 && le32(d.payload, kS1) == kH1) {
      ++initiations;
      ASSERT_GE(i, size_t(kJc)) << "an initiation without its junk";
      for (size_t k = i - kJc; k < i; ++k) {
        EXPECT_FALSE(seen[k].outgoing) << "junk " << k;
        EXPECT_GE(seen[k].payload.size(), size_t(kJmin)) << "junk " << k;
        EXPECT_LT(seen[k].payload.size(), size_t(kJmax)) << "junk " << k;
      }
    } else if (d.outgoing && d.payload.size() == 92 + kS2 && le32(d.payload, kS2) == kH2) {
      ++responses;
    } else if (first == kH4) {
      ++transport;
    }
  }
  EXPECT_EQ(initiations, 1u) << "one handshake for the whole run";
  EXPECT_EQ(responses, 1u);
  EXPECT_GE(transport, 2400u) << "every echo and its reply";
}

TEST_F(WgWine, TheNativeSideInitiatesAndIsAnswered) {
  auto r = n->exec("ping -q -c 20 -i 0.05 -W 5 -s 1200 10.78.0.2");
  EXPECT_TRUE(r.ok()) << r.output;
  EXPECT_NE(r.output.find(" 0% packet loss"), std::string::npos) << r.output;
  auto answered = peer->call("answered");
  EXPECT_EQ(answered, "answered 20");
  // The Windows side learned where the native side speaks from and reaches it back.
  auto back = ping(200, 500, 16);
  EXPECT_EQ(back.got, 200u);
  EXPECT_EQ(back.bad, 0u);
}

TEST_F(WgWine, FollowsTheNativeSideToItsNewPort) {
  ASSERT_EQ(ping(50, 200, 8).got, 50u);
  ASSERT_TRUE(daemon->wg("set " + ifn + " listen-port 51899").ok());
  auto r = n->exec("ping -q -c 5 -i 0.1 -W 5 10.78.0.2");
  EXPECT_TRUE(r.ok()) << "the native side's ping from its new port: " << r.output;
  auto state = peer->get();
  EXPECT_NE(state.find("endpoint=192.168.79.2:51899"), std::string::npos) << state;
  auto after = ping(200, 1000, 16);
  EXPECT_EQ(after.got, 200u) << "the Windows side's traffic follows the peer";
  EXPECT_EQ(after.bad, 0u);
}

TEST_F(WgWine, TheWindowsBindReopensWhileTrafficFlows) {
  ASSERT_EQ(ping(50, 200, 8).got, 50u);
  // The native side keeps pinging while the Windows side moves its sockets to another port.
  testing_support::Process flood({"ip", "netns", "exec", n->name(), "ping", "-q", "-c", "400", "-i", "0.01", "-W",
                                  "2", "10.78.0.2"});
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(configure("listen_port=51877\n"), "ok");
  auto after = ping(300, 800, 16);
  EXPECT_EQ(after.got, 300u) << "traffic after the reopen";
  EXPECT_EQ(after.bad, 0u);
  auto ep = daemon->wg("show " + ifn + " endpoints");
  EXPECT_NE(ep.output.find("192.168.79.1:51877"), std::string::npos) << ep.output;
  ASSERT_TRUE(testing_support::waitUntil([&] { return !flood.running(); }, 120s, "the native side's 400 pings"));
  // Until the Windows side's next datagram shows the new port, the native side sends to the old
  // one: a moment of loss, then every echo is answered again.
  unsigned transmitted = 0, received = 0;
  auto out = flood.output();
  auto at = out.find(" packets transmitted, ");
  ASSERT_NE(at, std::string::npos) << out;
  std::sscanf(out.c_str() + out.rfind('\n', at) + 1, "%u packets transmitted, %u received", &transmitted, &received);
  EXPECT_EQ(transmitted, 400u) << out;
  EXPECT_GE(received, 380u) << out;
  EXPECT_EQ(std::stoull(peer->call("answered").substr(9)), received);
}

// The figure for the benchmark script: echoes per second and Mbit/s of echo payload both ways.
TEST_F(WgWine, DISABLED_Throughput) {
  ASSERT_EQ(ping(200, 1392, 32).got, 200u);  // handshake and warm-up
  for (int round = 0; round < 3; ++round) {
    auto r = ping(20000, 1392, 128);
    double secs = double(r.us) / 1e6;
    std::printf("throughput %s: %lu echoes in %.2f s: %.0f echoes/s, %.0f Mbit/s both ways, bad=%lu\n",
                cmd.wine() ? "wine" : "native", r.got, secs, double(r.got) / secs,
                double(r.got) * 2 * (1392 + 28) * 8 / secs / 1e6, r.bad);
  }
}

}  // namespace
