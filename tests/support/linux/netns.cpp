#include "tests/support/linux/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/text.h"

extern char** environ;

namespace testing_support {

namespace {
std::atomic<int> gSeq{0};

std::string tempPath(const std::string& tag) {
  return "/tmp/kv-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(gSeq++);
}

// Destructors do not run when a test process dies abruptly (a crash, an abort, ctest's kill at its
// timeout), and its daemons, namespaces and files would outlive it. A detached sweeper, started
// on first use, holds the other end of a socket whose only writer is this process. It is told
// what lives ("+ p PID", "+ n NETNS", "+ f PATH") and what is gone ("- ..."); at end of file,
// that is when this process is gone however it ended, it removes whatever is still listed.
class Sweeper {
 public:
  static Sweeper& get() {
    static Sweeper s;
    return s;
  }
  void add(char kind, const std::string& what) { say('+', kind, what); }
  void drop(char kind, const std::string& what) { say('-', kind, what); }

 private:
  Sweeper() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    static const char* program =
        "$1 == \"+\" { live[$2 \" \" $3] = 1; next }\n"
        "$1 == \"-\" { delete live[$2 \" \" $3]; next }\n"
        "END {\n"
        "  for (k in live) { split(k, w, \" \"); if (w[1] == \"p\") system(\"kill -9 \" w[2] \" 2>/dev/null\") }\n"
        "  for (k in live) { split(k, w, \" \"); if (w[1] == \"n\") system(\"for p in $(ip netns pids \" w[2] \" "
        "2>/dev/null); do kill -9 $p 2>/dev/null; done; ip netns del \" w[2] \" 2>/dev/null\") }\n"
        "  for (k in live) { split(k, w, \" \"); if (w[1] == \"f\") system(\"rm -f \" w[2]) }\n"
        "}\n";
    pid_t first = ::fork();
    if (first == 0) {
      // Only async-signal-safe calls until exec. A new session and a second fork take the sweeper
      // out of this process's tree and group, which a timeout may kill whole.
      ::setsid();
      if (::fork() != 0) ::_exit(0);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(sv[1], 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::close_range(3, ~0U, 0);
      ::execl("/usr/bin/awk", "awk", program, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(sv[1]);
    if (first < 0) {
      ::close(sv[0]);
      return;
    }
    ::waitpid(first, nullptr, 0);
    fd_ = sv[0];
  }

  void say(char op, char kind, const std::string& what) {
    std::lock_guard<std::mutex> g(mu_);
    if (fd_ < 0) return;
    std::string line = std::string(1, op) + " " + kind + " " + what + "\n";
    // MSG_NOSIGNAL: a sweeper that could not start must not take the test down with SIGPIPE.
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  std::mutex mu_;
  int fd_ = -1;
};
}  // namespace

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

CommandResult run(const std::string& cmd, const std::string& input) {
  CommandResult r;
  std::string in = tempPath("in");
  Sweeper::get().add('f', in);
  {
    std::ofstream f(in, std::ios::binary);
    f << input;
  }
  std::string full = "(" + cmd + ") <" + in + " 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) {
    r.output = std::string("cannot run the command: ") + std::strerror(errno);
    ::unlink(in.c_str());
    Sweeper::get().drop('f', in);
    return r;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = ::pclose(p);
  if (st == -1) r.output += std::string("(no exit status: ") + std::strerror(errno) + ")";
  ::unlink(in.c_str());
  Sweeper::get().drop('f', in);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string uniqueName(const std::string& prefix) {
  std::string s = prefix + std::to_string(::getpid()) + "x" + std::to_string(gSeq++);
  if (s.size() > 15) s = s.substr(s.size() - 15);
  return s;
}

bool canUseNamespaces() {
  return ::geteuid() == 0 && ::access("/dev/net/tun", R_OK | W_OK) == 0 && run("ip -V").ok();
}

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline, const std::string& what) {
  auto end = std::chrono::steady_clock::now() + deadline;
  auto pause = std::chrono::milliseconds(5);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
  if (cond()) return true;
  ADD_FAILURE() << "gave up after " << deadline.count() << " ms waiting for: " << what;
  return false;
}

Netns::Netns(const std::string& tag) : name_("kv" + std::to_string(::getpid()) + tag + std::to_string(gSeq++)) {
  Sweeper::get().add('n', name_);
  auto r = run("ip netns add " + name_ + " && ip -n " + name_ + " link set lo up");
  if (!r.ok()) ADD_FAILURE() << "ip netns add " << name_ << ": " << r.output;
}

Netns::~Netns() {
  run("for p in $(ip netns pids " + name_ + " 2>/dev/null); do kill -9 $p 2>/dev/null; done; ip netns del " + name_);
  Sweeper::get().drop('n', name_);
}

CommandResult Netns::exec(const std::string& cmd, const std::string& input) const {
  return run("ip netns exec " + name_ + " sh -c " + shellQuote(cmd), input);
}

void Netns::enter(const std::function<void()>& fn) const {
  std::thread t([&] {
    int fd = ::open(path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot enter namespace " << name_;
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  t.join();
}

void joinVeth(Netns& a, const std::string& addrA, Netns& b, const std::string& addrB) {
  std::string va = uniqueName("va"), vb = uniqueName("vb");
  auto r = run("ip link add " + va + " netns " + a.name() + " type veth peer name " + vb + " netns " + b.name() +
               " && ip -n " + a.name() + " addr add " + addrA + " dev " + va + " && ip -n " + b.name() +
               " addr add " + addrB + " dev " + vb + " && ip -n " + a.name() + " link set " + va +
               " up && ip -n " + b.name() + " link set " + vb + " up");
  if (!r.ok()) ADD_FAILURE() << "veth between " << a.name() << " and " << b.name() << ": " << r.output;
}

Process::Process(const std::vector<std::string>& argv) : log_(tempPath("proc") + ".log") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Sweeper::get().add('f', log_);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
  if (pid_ > 0) Sweeper::get().add('p', std::to_string(pid_));
}

Process::~Process() {
  if (pid_ > 0 && running()) stop(SIGTERM, std::chrono::seconds(5));
  if (pid_ > 0 && running()) stop(SIGKILL, std::chrono::seconds(5));
  if (!log_.empty()) {
    ::unlink(log_.c_str());
    Sweeper::get().drop('f', log_);
  }
}

Process::Process(Process&& o) noexcept { *this = std::move(o); }
Process& Process::operator=(Process&& o) noexcept {
  std::swap(pid_, o.pid_);
  std::swap(status_, o.status_);
  std::swap(log_, o.log_);
  return *this;
}

bool Process::running() {
  if (pid_ <= 0) return false;
  if (status_ != -1) return false;
  int st;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  Sweeper::get().drop('p', std::to_string(pid_));
  status_ = r == pid_ && WIFEXITED(st) ? WEXITSTATUS(st) : (r == pid_ ? 128 + WTERMSIG(st) : 255);
  return false;
}

int Process::stop(int sig, std::chrono::milliseconds deadline) {
  if (!running()) return status_;
  ::kill(pid_, sig);
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (!running()) return status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string Process::output() const {
  std::ifstream f(log_, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

static std::string labBinary() {
#ifdef KV_LAB_BIN
  return KV_LAB_BIN;
#else
  return "kvarnel-lab";
#endif
}

WgDaemon::WgDaemon(const Netns& ns, const std::string& ifname, const std::vector<std::string>& argv)
    : ns_(ns), ifname_(ifname) {
  // ip netns exec, unshare and the shell all exec in place: the pid is the daemon's.
  std::string cmd;
  for (auto& a : argv) cmd += shellQuote(a) + " ";
  proc_ = Process({"ip", "netns", "exec", ns.name(), "unshare", "-m", "--propagation", "private", "sh", "-c",
                   "mkdir -p /run/wireguard && mount -t tmpfs kvwg /run/wireguard && exec " + cmd});
}

CommandResult WgDaemon::exec(const std::string& cmd, const std::string& input) const {
  return run("nsenter -t " + std::to_string(proc_.pid()) + " -m -n sh -c " + shellQuote(cmd), input);
}

CommandResult WgDaemon::wg(const std::string& args, const std::string& input) const {
  return exec("/usr/bin/wg " + args, input);
}

std::string WgDaemon::uapi(const std::string& request) const {
  return exec(labBinary() + " uapi " + ifname_, request).output;
}

bool WgDaemon::waitReady(std::chrono::milliseconds deadline) {
  return waitUntil(
      [&] {
        return proc_.running() &&
               exec("test -S /run/wireguard/" + ifname_ + ".sock && ip link show " + ifname_ + " >/dev/null").ok();
      },
      deadline, "daemon socket /run/wireguard/" + ifname_ + ".sock and interface " + ifname_ + " in " + ns_.name() +
                    " (output: " + proc_.output() + ")");
}

WireguardGo::WireguardGo(const Netns& ns, const std::string& ifname)
    : WgDaemon(ns, ifname, {"/usr/bin/wireguard-go", "-f", ifname}) {}

KvarnelWg::KvarnelWg(const Netns& ns, const std::string& ifname, const std::vector<std::string>& extra)
    : WgDaemon(ns, ifname, [&] {
        std::vector<std::string> argv = {labBinary(), "wg"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(ifname);
        return argv;
      }()) {}

namespace {
// addr:port as a socket address of its family (IPv6 when the text has a colon).
socklen_t socketAddress(const std::string& addr, uint16_t port, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (addr.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
  return sizeof *a;
}
}  // namespace

TransferResult tcpTransfer(const Netns& from, const Netns& to, const std::string& addr, uint16_t port, size_t bytes) {
  TransferResult res;
  sockaddr_storage where;
  socklen_t whereLen = socketAddress(addr, port, where);
  int listener = -1;
  to.enter([&] {
    listener = ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&where), whereLen) != 0 || ::listen(listener, 1) != 0) {
      res.error = "listen on " + addr + ": " + std::strerror(errno);
      ::close(listener);
      listener = -1;
    }
  });
  if (listener < 0) return res;
  auto pattern = [](size_t i) { return uint8_t((i * 131) >> 7); };
  std::thread server([&] {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return;
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    timeval tv{60, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> buf(1 << 16);
    while (res.received < bytes) {
      ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i)
        if (buf[size_t(i)] != pattern(res.received + size_t(i))) ++res.mismatched;
      res.received += size_t(n);
    }
    ::close(c);
  });
  int client = -1;
  from.enter([&] {
    client = ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{60, 0};
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    res.connected = ::connect(client, reinterpret_cast<sockaddr*>(&where), whereLen) == 0;
    if (!res.connected) res.error = "connect to " + addr + ": " + std::strerror(errno);
  });
  if (res.connected) {
    std::vector<uint8_t> chunk(1 << 16);
    while (res.sent < bytes) {
      size_t n = std::min(chunk.size(), bytes - res.sent);
      for (size_t i = 0; i < n; ++i) chunk[i] = pattern(res.sent + i);
      ssize_t w = ::send(client, chunk.data(), n, MSG_NOSIGNAL);
      if (w <= 0) {
        res.error = "send stalled after " + std::to_string(res.sent) + " bytes";
        break;
      }
      res.sent += size_t(w);
    }
    ::shutdown(client, SHUT_WR);
  }
  if (client >= 0) ::close(client);
  if (!res.connected) ::shutdown(listener, SHUT_RDWR);
  server.join();
  ::close(listener);
  return res;
}

Capture::Capture(const Netns& ns, const std::string& ifname) {
  ns.enter([&] {
    // ETH_P_ALL: only such taps see the packets going out.
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd_ < 0) {
      ADD_FAILURE() << "packet socket: " << std::strerror(errno);
      return;
    }
    // The kernel's segmentation header in front of each packet: a veth carries UDP super-packets
    // whole, and the datagrams on a wire are their segments.
    int one = 1;
    if (::setsockopt(fd_, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) != 0)
      ADD_FAILURE() << "PACKET_VNET_HDR: " << std::strerror(errno);
    sockaddr_ll sa{};
    sa.sll_family = AF_PACKET;
    sa.sll_protocol = htons(ETH_P_ALL);
    sa.sll_ifindex = int(if_nametoindex(ifname.c_str()));
    if (sa.sll_ifindex == 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ADD_FAILURE() << "capture on " << ifname << ": " << std::strerror(errno);
      ::close(fd_);
      fd_ = -1;
    }
  });
  if (fd_ < 0) return;
  reader_ = std::thread([this] {
    std::vector<uint8_t> buf(70000);
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      ssize_t got = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      constexpr size_t kVnet = 10 + 14;  // segmentation header, then the Ethernet header
      if (got < ssize_t(kVnet) + 28) continue;
      uint8_t gsoType = buf[1];
      uint16_t gsoSize = uint16_t(buf[4] | buf[5] << 8);
      if (buf[10 + 12] != 0x08 || buf[10 + 13] != 0x00) continue;  // IPv4 frames only
      const uint8_t* ip = buf.data() + kVnet;
      size_t n = size_t(got) - kVnet;
      if ((ip[0] >> 4) != 4 || ip[9] != 17) continue;
      size_t ihl = size_t(ip[0] & 15) * 4;
      if (n < ihl + 8) continue;
      size_t seg = (gsoType & 0x7f) == 5 && gsoSize ? gsoSize : n - ihl - 8;  // 5: UDP segmentation
      std::lock_guard l(mu_);
      for (size_t off = ihl + 8; off < n; off += seg) {
        Datagram d;
        d.outgoing = from.sll_pkttype == PACKET_OUTGOING;
        std::memcpy(d.src, ip + 12, 4);
        std::memcpy(d.dst, ip + 16, 4);
        d.sport = uint16_t(ip[ihl] << 8 | ip[ihl + 1]);
        d.dport = uint16_t(ip[ihl + 2] << 8 | ip[ihl + 3]);
        d.payload.assign(ip + off, ip + std::min(n, off + seg));
        got_.push_back(std::move(d));
      }
    }
  });
}

Capture::~Capture() {
  stop_.store(true);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::vector<Datagram> Capture::seen() {
  std::lock_guard l(mu_);
  return got_;
}

std::string base64ToHex(const std::string& b64) {
  auto raw = base::base64Decode(base::trimSpace(b64));
  return raw ? base::hexEncode(*raw) : "";
}

WgKeys makeKeys() {
  WgKeys k;
  k.priv = std::string(base::trimSpace(run("/usr/bin/wg genkey").output));
  k.pub = std::string(base::trimSpace(run("/usr/bin/wg pubkey", k.priv + "\n").output));
  k.privHex = base64ToHex(k.priv);
  k.pubHex = base64ToHex(k.pub);
  return k;
}

}  // namespace testing_support
