// kvl-relay --state DIR [--port N]: see relay.h. Control requests arrive one per connection (netsh,
// powershell) or as a connection that lives as long as what it stands for (an adapter, a ring
// session, a filter engine session); the packets of a ring session are moved by one poll loop.
#include "relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

// Serves each connection on a detached thread and moves packets on one more. main starts
// packetLoop and the accept thread and then waits for a signal; serve picks a handler by the first
// message's verb and closes the socket afterwards, except for a ring session, whose socket passes
// to packetLoop. Handlers and packetLoop meet in Relay::adapters under Relay::mu: a handler marks
// an adapter dead or stores a session socket and writes the eventfd, and packetLoop acts on it and
// signals Relay::changed.
extern char** environ;

namespace kvl {

namespace {

constexpr uint32_t kFileNotFound = 2, kInvalidName = 123, kAlreadyExists = 183, kGenFailure = 31,
                   kInvalidParameter = 87, kBusy = 170;

std::string stamp() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t;
  gmtime_r(&ts.tv_sec, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000);
  return buf;
}

std::mutex logMu;

// For blocking descriptors: a short write continues where it stopped, while EAGAIN counts as
// failure. After a false return part of the bytes may have gone out.
bool writeAll(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// The READ that decode expects. It takes exactly the bytes asked for and buffers nothing, which
// matters when a socket changes hands: whatever follows the decoded message is still in the kernel
// for packetLoop to read.
struct FdReader {
  int fd;
  bool operator()(char* p, size_t n) {
    while (n) {
      ssize_t r = ::read(fd, p, n);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }
};

bool send(int fd, const Message& m) {
  std::string s = encode(m);
  return writeAll(fd, s.data(), s.size());
}

bool setNonblocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// IFNAMSIZ counts the terminating NUL, so the longest name has 15 characters. Leaving out '%' also
// keeps the kernel from reading the name as a numbering pattern such as tun%d.
bool linuxNameFits(const std::string& n) {
  if (n.empty() || n.size() >= IFNAMSIZ) return false;
  for (char c : n) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The interface is not made persistent, so the returned descriptor keeps it in being, and the
// caller owns it. WHY is set only on failure, when the result is -1.
int openTun(const std::string& name, std::string& why) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = std::string("/dev/net/tun: ") + std::strerror(errno);
    return -1;
  }
  ifreq ifr{};
  // IFF_NO_PI drops the 4-byte header that would otherwise precede a packet, so one read gives one
  // bare IP packet.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    why = std::string("TUNSETIFF: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// ---- packets ----------------------------------------------------------------------------------

// Frames on a session connection: a 2-byte big-endian length, then the packet.
constexpr size_t kOutLimit = 4u << 20;

// Belongs to the packet thread alone, so its buffers need no lock. The bytes of out before outOff
// have been sent already.
struct Link {
  std::shared_ptr<Adapter> a;
  int tun = -1, sock = -1;
  std::string out;   // frames waiting for the socket
  size_t outOff = 0;
  std::string in;    // bytes from the socket not yet a whole frame
};

// Takes r.mu itself, so the caller must not hold it. Clearing the buffers keeps half a frame of
// this session out of the next one, and the notification wakes a serveSession waiting for the
// adapter to come free.
void endSession(Relay& r, Link& l) {
  if (l.sock < 0) return;
  ::close(l.sock);
  l.sock = -1;
  l.out.clear();
  l.outOff = 0;
  l.in.clear();
  std::lock_guard g(r.mu);
  l.a->session = -1;
  r.changed.notify_all();
}

// After the eventfd each link takes two slots in the poll set: link i has its TUN at 1 + 2i and
// its socket at 2 + 2i. A missing socket keeps its slot with descriptor -1, which poll ignores, so
// the arithmetic holds. Links come and go only in the wake branch, which starts the round again.
void packetLoop(Relay& r) {
  std::vector<Link> links;
  std::vector<pollfd> pfds;
  char buf[65536];
  for (;;) {
    pfds.clear();
    pfds.push_back({r.wake, POLLIN, 0});
    for (auto& l : links) {
      // Back pressure: with 4 MiB waiting for the socket the TUN is no longer polled. Without a
      // session it is still read, so that old packets do not pile up for the next one.
      bool room = l.sock < 0 || l.out.size() - l.outOff < kOutLimit;
      pfds.push_back({l.tun, short(room ? POLLIN : 0), 0});
      short ev = 0;
      if (l.sock >= 0) ev = POLLIN | (l.out.size() > l.outOff ? POLLOUT : 0);
      pfds.push_back({l.sock, ev, 0});
    }
    if (poll(pfds.data(), pfds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("kvl-relay: poll");
      _exit(3);
    }
    if (pfds[0].revents & POLLIN) {
      uint64_t n;
      // Reading resets the eventfd, so several wakes may end in one pass over the adapters.
      ssize_t ignored = ::read(r.wake, &n, sizeof n);
      (void)ignored;
      std::lock_guard g(r.mu);
      // Dead adapters go first: their TUN is closed here, where nothing polls it any more.
      for (size_t i = 0; i < links.size();) {
        if (links[i].a->dead) {
          if (links[i].sock >= 0) ::close(links[i].sock);
          ::close(links[i].tun);
          r.adapters.erase(links[i].a->name);
          links.erase(links.begin() + long(i));
        } else {
          ++i;
        }
      }
      for (auto it = r.adapters.begin(); it != r.adapters.end();) {
        auto& a = it->second;
        if (a->dead) {
          // Never polled: nothing else holds its descriptors.
          if (a->session >= 0) ::close(a->session);
          ::close(a->tun);
          it = r.adapters.erase(it);
          continue;
        }
        Link* l = nullptr;
        for (auto& x : links) if (x.a == a) l = &x;
        if (!l) {
          links.push_back({a, a->tun, -1, {}, 0, {}});
          l = &links.back();
        }
        if (a->session >= 0 && l->sock < 0) l->sock = a->session;
        ++it;
      }
      r.changed.notify_all();
      continue;  // the poll set changed
    }
    for (size_t i = 0; i < links.size(); ++i) {
      Link& l = links[i];
      short tev = pfds[1 + 2 * i].revents, sev = pfds[2 + 2 * i].revents;
      if (tev & POLLIN) {
        // A batch at a time, so that one busy direction does not starve the other.
        for (int k = 0; k < 64; ++k) {
          ssize_t n = ::read(l.tun, buf, sizeof buf);
          if (n <= 0) break;
          // Without a ring session the adapter has nowhere to put a packet: it is dropped.
          if (l.sock < 0) continue;
          // High byte first: a packet of 1500 bytes is 0x05DC, so the header is 05 DC.
          unsigned char h[2] = {uint8_t(n >> 8), uint8_t(n)};
          l.out.append(reinterpret_cast<char*>(h), 2);
          l.out.append(buf, size_t(n));
          if (l.out.size() - l.outOff >= kOutLimit) break;
        }
      }
      if (l.sock < 0) continue;
      if (sev & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::read(l.sock, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          endSession(r, l);
          continue;
        }
        if (n > 0) {
          l.in.append(buf, size_t(n));
          size_t p = 0;
          // Cuts out whole frames and leaves the rest for a later read. With 00 03 aa bb cc 00 in
          // the buffer, 3 bytes go to the TUN, p becomes 5, and the last 00 waits for the second
          // length byte.
          while (l.in.size() - p >= 2) {
            size_t len = (size_t(uint8_t(l.in[p])) << 8) | uint8_t(l.in[p + 1]);
            if (l.in.size() - p - 2 < len) break;
            // A packet the kernel refuses (a malformed one) is lost, as on a real link.
            if (len) {
              ssize_t w = ::write(l.tun, l.in.data() + p + 2, len);
              (void)w;
            }
            p += 2 + len;
          }
          l.in.erase(0, p);
        }
      }
      if (l.sock >= 0 && l.out.size() > l.outOff) {
        ssize_t w = ::send(l.sock, l.out.data() + l.outOff, l.out.size() - l.outOff, MSG_NOSIGNAL);
        if (w > 0) l.outOff += size_t(w);
        else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          endSession(r, l);
          continue;
        }
        if (l.outOff == l.out.size()) {
          l.out.clear();
          l.outOff = 0;
        } else if (l.outOff > (1u << 20)) {
          // Erasing moves the unsent rest down, so it waits until more than 1 MiB has gone out.
          l.out.erase(0, l.outOff);
          l.outOff = 0;
        }
      }
    }
  }
}

// ---- control connections ----------------------------------------------------------------------

// The adapter's connection: it lives as long as the adapter handle in the Windows process, so a
// process that dies takes its adapter with it, as the driver does.
void serveAdapter(Relay& r, int fd, uint64_t id, const Message& req) {
  bool create = req[0] == "adapter-create";
  std::string name = req.size() > 1 ? req[1] : "";
  {
    // The lock spans the check of the name, the creation and the reply, so two requests for one
    // name cannot both pass the check.
    std::unique_lock lock(r.mu);
    if (create) {
      std::string type = req.size() > 2 ? req[2] : "";
      if (!linuxNameFits(name)) {
        r.log("wintun.log", "create \"" + name + "\" refused: a Linux TUN cannot take this name");
        send(fd, err(kInvalidName, "the lab's TUN cannot take the name " + name));
        return;
      }
      // The map knows the relay's own adapters, if_nametoindex the namespace's other interfaces.
      // TUNSETIFF alone would not do, since it can attach to an existing TUN instead of failing.
      if (r.adapters.count(name) || if_nametoindex(name.c_str()) != 0) {
        r.log("wintun.log", "create " + name + " refused: exists");
        send(fd, err(kAlreadyExists, "an interface " + name + " exists"));
        return;
      }
      std::string why;
      int tun = openTun(name, why);
      if (tun < 0) {
        r.log("wintun.log", "create " + name + " failed: " + why);
        send(fd, err(kGenFailure, why));
        return;
      }
      auto a = std::make_shared<Adapter>();
      a->name = name;
      a->tun = tun;
      a->owner = id;
      r.adapters[name] = a;
      r.wakePackets();
      r.log("wintun.log", "create " + name + " type=" + type + " ifindex=" + std::to_string(if_nametoindex(name.c_str())));
    } else if (!r.adapters.count(name)) {
      send(fd, err(kFileNotFound, "no adapter " + name));
      return;
    } else {
      r.log("wintun.log", "open " + name);
    }
    if (!send(fd, ok({std::to_string(if_nametoindex(name.c_str()))}))) {
      if (create) r.removeAdapter(lock, name);
      return;
    }
  }
  Message m;
  FdReader rd{fd};
  bool asked = false;
  // Blocks for as long as the client keeps the connection. A close request and a lost connection
  // both end the loop; asked tells them apart for the log and the reply.
  while (decode(rd, m)) {
    if (!m.empty() && m[0] == "close") {
      asked = true;
      break;
    }
    send(fd, err(kInvalidParameter, "unknown adapter request"));
  }
  std::unique_lock lock(r.mu);
  auto it = r.adapters.find(name);
  // Only the connection that created the adapter removes it, so closing an opened one leaves it in
  // place. The owner test spares a namesake that another connection has made in the meantime.
  if (create && it != r.adapters.end() && it->second->owner == id) {
    r.removeAdapter(lock, name);
    r.log("wintun.log", std::string(asked ? "close " : "gone with its process: ") + name);
  }
  if (asked) send(fd, ok());
}

// A ring session: after the reply the connection carries packets, owned by the packet loop.
bool serveSession(Relay& r, int fd, const Message& req) {
  std::string name = req.size() > 1 ? req[1] : "";
  std::unique_lock lock(r.mu);
  auto it = r.adapters.find(name);
  if (it == r.adapters.end() || it->second->dead) {
    send(fd, err(kFileNotFound, "no adapter " + name));
    return false;
  }
  // A reference of its own, because the wait below releases the lock and the entry may leave the
  // map meanwhile.
  auto a = it->second;
  // A session that just ended may not have been seen off yet.
  r.changed.wait_for(lock, std::chrono::seconds(2), [&] { return a->session < 0 || a->dead; });
  if (a->dead) {
    send(fd, err(kFileNotFound, "no adapter " + name));
    return false;
  }
  if (a->session >= 0) {
    send(fd, err(kBusy, "the adapter has a session"));
    return false;
  }
  // The adapter's link comes up with its session, as a Wintun adapter's media state does.
  Ran up = run({"ip", "link", "set", "dev", name, "up"});
  r.log("wintun.log", "session " + name + ": ip link set dev " + name + " up -> " + std::to_string(up.status));
  if (up.status != 0) {
    send(fd, err(kGenFailure, "ip link set up: " + up.output));
    return false;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The reply has to go out while the socket is still this thread's and blocking. Once session is
  // set, packetLoop may write frames to it, and they could get ahead of the reply.
  if (!send(fd, ok())) return false;
  setNonblocking(fd);
  a->session = fd;
  r.wakePackets();
  return true;
}

// The lock is taken per request, not per session, so several engine sessions can be open side by
// side. fwpClose runs however the session ends, because it gives back an open transaction and
// removes a dynamic session's objects.
void serveEngine(Relay& r, int fd, const Message& req) {
  Message reply;
  std::shared_ptr<FwpSession> s;
  {
    std::lock_guard g(r.mu);
    s = fwpOpen(r, req, reply);
  }
  if (!send(fd, reply) || !s) {
    if (s) {
      std::lock_guard g(r.mu);
      fwpClose(r, *s);
    }
    return;
  }
  Message m;
  FdReader rd{fd};
  while (decode(rd, m)) {
    if (!m.empty() && m[0] == "close") break;
    Message out;
    {
      std::lock_guard g(r.mu);
      out = fwpRequest(r, *s, m);
    }
    if (!send(fd, out)) break;
  }
  {
    std::lock_guard g(r.mu);
    fwpClose(r, *s);
  }
  send(fd, ok());
}

// Owns fd and closes it on each path but one, the accepted ring session. The one-shot verbs hold
// the lock for the whole command and get a single reply.
void serve(Relay& r, int fd, uint64_t id) {
  Message req;
  FdReader rd{fd};
  if (!decode(rd, req) || req.empty()) {
    ::close(fd);
    return;
  }
  const std::string& verb = req[0];
  Message rest(req.begin() + 1, req.end());
  if (verb == "adapter-create" || verb == "adapter-open") {
    serveAdapter(r, fd, id, req);
  } else if (verb == "session") {
    if (serveSession(r, fd, req)) return;  // the packet loop owns it now
  } else if (verb == "fwp-open") {
    serveEngine(r, fd, req);
  } else {
    Message reply;
    {
      std::lock_guard g(r.mu);
      if (verb == "netsh") reply = netshCommand(r, rest);
      else if (verb == "netsh-f") reply = netshScript(r, rest);
      else if (verb == "powershell") reply = powershellCommand(r, rest);
      else if (verb == "driver-delete") reply = r.adapters.empty() ? ok() : err(kBusy, "adapters in use");
      else if (verb == "ping") reply = ok({r.dir});
      else reply = err(kInvalidParameter, "unknown request " + verb);
    }
    send(fd, reply);
  }
  ::close(fd);
}

// A namespace made with "ip netns add" (its file under /run/netns), or one that is not init's.
bool inOwnNamespace() {
  struct stat self{};
  if (stat("/proc/self/ns/net", &self) != 0) return false;
  struct stat init{};
  // Inode and device together identify a namespace. Where init's can be read, this comparison
  // settles the matter; otherwise /run/netns is searched, and finding nothing there counts as no.
  if (stat("/proc/1/ns/net", &init) == 0) return self.st_ino != init.st_ino || self.st_dev != init.st_dev;
  if (DIR* d = opendir("/run/netns")) {
    bool found = false;
    while (dirent* e = readdir(d)) {
      struct stat st{};
      std::string p = std::string("/run/netns/") + e->d_name;
      if (e->d_name[0] != '.' && stat(p.c_str(), &st) == 0 && st.st_ino == self.st_ino && st.st_dev == self.st_dev) found = true;
    }
    closedir(d);
    return found;
  }
  return false;
}

}  // namespace

// Quotes only where needed: the arguments ip, a b and an empty one become ip "a b" "". The empty
// one is quoted so that it stays visible.
std::string joinArgs(const std::vector<std::string>& argv) {
  std::string s;
  for (auto& a : argv) {
    if (!s.empty()) s += ' ';
    bool plain = !a.empty() && a.find_first_of(" \t\"'\\") == std::string::npos;
    if (plain) {
      s += a;
      continue;
    }
    s += '"';
    for (char c : a) {
      if (c == '"' || c == '\\') s += '\\';
      s += c;
    }
    s += '"';
  }
  return s;
}

Ran run(const std::vector<std::string>& argv, const std::string& input) {
  Ran out;
  int inPipe[2], outPipe[2];
  // O_CLOEXEC keeps these ends out of children that other threads start at the same time; one
  // holding a writing end would hold back the end of file. The dup2 copies on 0, 1 and 2 do not
  // carry the flag.
  if (pipe2(inPipe, O_CLOEXEC) != 0) return out;
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    return out;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  if (rc != 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    out.output = argv[0] + ": " + std::strerror(rc);
    return out;
  }
  // One poll loop moves input and output. A blocking write of a large input would hang if the
  // child filled its output pipe and stopped reading.
  setNonblocking(inPipe[1]);
  size_t sent = 0;
  int in = inPipe[1];
  if (input.empty()) {
    ::close(in);
    in = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool killed = false;
  char buf[8192];
  for (;;) {
    pollfd p[2] = {{outPipe[0], POLLIN, 0}, {in, POLLOUT, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      // SIGKILL, because the child inherits main's blocked SIGTERM. Without the kill the waitpid
      // below could block on a child that goes on running.
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(p, in >= 0 ? 2 : 1, int(left)) < 0 && errno != EINTR) break;
    if (in >= 0 && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in, input.data() + sent, input.size() - sent);
      if (w > 0) sent += size_t(w);
      // A child that no longer reads gives EPIPE: the rest of the input is given up, but its
      // output is still collected.
      if (w < 0 && errno != EAGAIN) sent = input.size();
      if (sent == input.size()) {
        ::close(in);
        in = -1;
      }
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(outPipe[0], buf, sizeof buf);
      if (n <= 0) break;
      out.output.append(buf, size_t(n));
    }
  }
  if (in >= 0) ::close(in);
  ::close(outPipe[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (!killed && WIFEXITED(st)) out.status = WEXITSTATUS(st);
  while (!out.output.empty() && (out.output.back() == '\n' || out.output.back() == '\r')) out.output.pop_back();
  return out;
}

void Relay::log(const std::string& file, const std::string& line) {
  std::lock_guard g(logMu);
  std::ofstream f(dir + "/" + file, std::ios::app | std::ios::binary);
  f << stamp() << ' ' << line << '\n';
}

void Relay::wakePackets() {
  uint64_t one = 1;
  ssize_t ignored = ::write(wake, &one, sizeof one);
  (void)ignored;
}

// LOCK must hold mu, and the caller must not be the packet thread, which does the closing; the
// wait releases mu so that it can. The pointer is compared as well as the name, because a new
// adapter may have taken the name before this thread runs again.
void Relay::removeAdapter(std::unique_lock<std::mutex>& lock, const std::string& name) {
  auto it = adapters.find(name);
  if (it == adapters.end()) return;
  auto a = it->second;
  a->dead = true;
  routes.erase(name);
  interfaceMetric.erase(name);
  wakePackets();
  changed.wait(lock, [&] { return !adapters.count(name) || adapters[name] != a; });
}

}  // namespace kvl

int main(int argc, char** argv) {
  using namespace kvl;
  Relay r;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--state" && i + 1 < argc) r.dir = argv[++i];
    else if (a == "--port" && i + 1 < argc) r.port = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: kvl-relay --state DIR [--port N]\n");
      return 2;
    }
  }
  if (r.dir.empty() || r.port <= 0 || r.port > 65535) {
    std::fprintf(stderr, "usage: kvl-relay --state DIR [--port N]\n");
    return 2;
  }
  // Everything it does changes the network it runs in: never the machine's own.
  if (!inOwnNamespace()) {
    std::fprintf(stderr, "kvl-relay: refusing to run outside a network namespace of its own\n");
    return 2;
  }
  mkdir(r.dir.c_str(), 0700);
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  // Blocked before a thread exists, so that later ones inherit the mask and the signals wait for
  // sigwait below.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // A write to a connection the other side has closed then fails with EPIPE instead of ending the
  // relay.
  signal(SIGPIPE, SIG_IGN);

  // The eventfd and the filter state have to exist before the threads below start, since those use
  // them without a check.
  r.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  fwpInit(r);
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(r.port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(ls, 64) != 0) {
    std::fprintf(stderr, "kvl-relay: listen on 127.0.0.1:%d: %s\n", r.port, std::strerror(errno));
    return 1;
  }
  std::thread(packetLoop, std::ref(r)).detach();
  std::thread([&r, ls] {
    // Ids start at 1, so an Adapter's default owner of 0 matches no connection.
    std::atomic<uint64_t> ids{0};
    for (;;) {
      int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
        return;
      }
      uint64_t id = ++ids;
      std::thread(serve, std::ref(r), fd, id).detach();
    }
  }).detach();
  {
    // Written once the socket listens, so whoever sees the file can connect.
    std::ofstream f(r.dir + "/ready");
    f << r.port << '\n';
  }
  r.log("relay.log", "listening on 127.0.0.1:" + std::to_string(r.port));
  int sig = 0;
  sigwait(&sigs, &sig);
  // Whatever the stand-ins made goes with the relay: the TUNs and the filter table.
  std::lock_guard g(r.mu);
  for (auto& [name, a] : r.adapters) ::close(a->tun);
  fwpShutdown(r);
  r.log("relay.log", "stopped by signal " + std::to_string(sig));
  std::remove((r.dir + "/ready").c_str());
  // _exit skips destructors, as the detached threads may still be using r.
  _exit(0);
}
