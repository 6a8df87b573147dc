#include "os/linux/udp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <vector>

#include "os/sockaddr.h"
#include "os/linux/sys_error.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace os::linux {

namespace {

constexpr int kBatch = 128;
constexpr int kMaxGsoSegments = 64;
constexpr size_t kMaxGsoBytes = 65000;
// Coalesced receives that are not taken in place land here first and are split into the
// caller's buffers; a run never exceeds 64 KiB.
constexpr int kGroMessages = 16;
constexpr size_t kGroBytes = 65536;
// Runs of this many datagrams or more mark bulk traffic, received in place.
constexpr size_t kBulkSegments = 8;

base::Error sysFail(const char* what, int err) { return sysErrorLower(what, err); }

class LinuxUdpBind final : public os::UdpBind {
 public:
  explicit LinuxUdpBind(UdpOptions o) : opt_(o), gso_(o.gso) {}
  ~LinuxUdpBind() override { base::ignore(close(), "teardown"); }

  base::Result<uint16_t> open(uint16_t port) override {
    base::ignore(close(), "teardown");
    std::unique_lock lock(mu_);
    closeFds();
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return sysFail("eventfd", errno);
    // With port 0 the IPv6 socket must follow the port the kernel chose for IPv4; that port
    // can be taken on IPv6 already, so try a few times.
    for (int attempt = 0; attempt < 8; ++attempt) {
      auto p4 = openSocket(AF_INET, port);
      if (!p4.ok()) {
        closeFds();
        return p4.err.is("inuse") ? base::fail("bind: address already in use") : p4.err;
      }
      v4_ = p4.value.fd;
      gro4_ = enableGro(v4_);
      auto p6 = openSocket(AF_INET6, p4.value.port);
      if (p6.ok()) {
        v6_ = p6.value.fd;
        gro6_ = enableGro(v6_);
      } else if (p6.err.is("inuse")) {
        ::close(v4_);
        v4_ = -1;
        if (port != 0) break;
        continue;
      }  // else: no IPv6 here, run on IPv4 alone
      if (mark_ != 0)
        if (auto e = applyMark(mark_)) {
          closeFds();
          return e;
        }
      closed_.store(false);
      return p4.value.port;
    }
    closeFds();
    return base::fail("bind: address already in use");
  }

  base::Error close() override {
    closed_.store(true);
    {
      // Wake receivers blocked in poll; they drop the shared lock and see closed_.
      std::shared_lock s(mu_);
      if (wake_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
      }
    }
    std::unique_lock lock(mu_);
    closeFds();
    return {};
  }

  base::Result<int> receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            std::span<Endpoint> from) override {
    std::shared_lock lock(mu_);
    std::lock_guard rl(rxMu_);
    size_t want = std::min({bufs.size(), sizes.size(), from.size(), size_t(kBatch)});
    if (want == 0) return base::fail("receive: no buffers");
    for (;;) {
      if (closed_.load() || wake_ < 0) return base::fail("closed");
      size_t out = drainGro(bufs, sizes, from, 0, want);
      // Then whatever the sockets hold, without waiting: a call that fills every buffer tells the
      // caller more is queued. Under load there is nearly always something there.
      int first = int(turn_.fetch_add(1, std::memory_order_relaxed) & 1);
      for (int k = 0; k < 2 && out < want; ++k) {
        int s = (first + k) & 1;
        int fd = s ? v6_ : v4_;
        if (fd < 0) continue;
        int e = fill(s, fd, bufs, sizes, from, out, want);
        if (e == 0 || e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;
        // ICMP errors surface as ECONNREFUSED and friends on the next receive; they say nothing
        // about this socket, so keep going.
        if (e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH) continue;
        if (out > 0) break;  // what came is delivered; a lasting fault shows on the next call
        return sysFail("receive", e);
      }
      if (out > 0) return int(out);
      pollfd p[3] = {{wake_, POLLIN, 0}, {v4_, POLLIN, 0}, {v6_, POLLIN, 0}};
      int r = ::poll(p, 3, -1);
      if (r < 0 && errno != EINTR) return sysFail("poll", errno);
    }
  }

  base::Error send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& to) override {
    std::shared_lock lock(mu_);
    if (closed_.load() || wake_ < 0) return base::fail("closed");
    bool asV4 = !to.v6 || isMappedV4(to);
    int fd = asV4 ? v4_ : v6_;
    if (fd < 0) return base::fail("send: address family not supported");
    sockaddr_storage ss;
    socklen_t len = toSockaddr(to, ss, asV4);
    size_t i = 0;
    while (i < bufs.size()) {
      if (gso_.load(std::memory_order_relaxed)) {
        size_t run = gsoRun(bufs, i);
        if (run > 1) {
          int e = sendSegmented(fd, bufs.subspan(i, run), ss, len);
          if (e == 0) {
            i += run;
            continue;
          }
          // A device without checksum offload refuses segmentation: fall back for good.
          if (e == EIO || e == EINVAL || e == EOPNOTSUPP) {
            gso_.store(false);
          } else if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR) {
            return sysFail("send", e);
          }
          continue;
        }
      }
      // Plain datagrams up to where the next segmentable run starts.
      size_t j = i + 1;
      if (gso_.load(std::memory_order_relaxed)) {
        while (j < bufs.size() && gsoRun(bufs, j) == 1) ++j;
      } else {
        j = bufs.size();
      }
      int e = sendBatch(fd, bufs.subspan(0, j), i, ss, len);
      if (e != 0) return sysFail("send", e);
    }
    return {};
  }

  int batchSize() override { return kBatch; }

  base::Error setMark(uint32_t mark) override {
    std::lock_guard m(markMu_);
    std::shared_lock lock(mu_);  // keeps the sockets in place; sends and receives go on
    if (mark == mark_) return {};
    if (v4_ < 0 && v6_ < 0) {
      // Nothing open: ask the kernel on a scratch socket, so that a refusal shows now rather
      // than at the next open.
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return sysFail("fwmark", errno);
      int e = ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0 ? 0 : errno;
      ::close(fd);
      if (e) return sysFail("fwmark", e);
    } else if (auto e = applyMark(mark)) {
      base::ignore(applyMark(mark_), "rollback");  // the socket that took it goes back to the mark the other carries
      return e;
    }
    mark_ = mark;
    return {};
  }

 private:
  base::Error applyMark(uint32_t mark) {
    for (int fd : {v4_, v6_})
      if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return sysFail("fwmark", errno);
    return {};
  }

  struct Opened {
    int fd = -1;
    uint16_t port = 0;
  };

  base::Result<Opened> openSocket(int family, uint16_t port) {
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return base::fail(family == AF_INET6 ? "noipv6" : "socket");
    int one = 1;
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    int size = opt_.socketBuffer;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* s = reinterpret_cast<sockaddr_in*>(&ss);
      s->sin_family = AF_INET;
      s->sin_port = htons(port);
      len = sizeof *s;
    } else {
      auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
      s->sin6_family = AF_INET6;
      s->sin6_port = htons(port);
      len = sizeof *s;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      int e = errno;
      ::close(fd);
      if (e == EADDRINUSE) return base::fail("inuse");
      if (family == AF_INET6) return base::fail("noipv6");
      return sysFail("bind", e);
    }
    len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return Opened{fd, fromSockaddr(ss).port};
  }

  void closeFds() {
    for (int* fd : {&v4_, &v6_, &wake_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    gro4_ = gro6_ = false;
    rx_[0] = rx_[1] = {};
    groCount_ = groNext_ = 0;
  }

  bool enableGro(int fd) {
    int one = 1;
    return opt_.gro && ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  }

  // Receives from socket s (0: IPv4, 1: IPv6) into bufs[out, want) without waiting, advancing
  // out. Returns 0, or the errno of the call that stopped it (EAGAIN: nothing more queued).
  // Nothing is pending in groMem_ here: receive drains it first.
  int fill(int s, int fd, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, std::span<Endpoint> from,
           size_t& out, size_t want) {
    if (!(s ? gro6_ : gro4_)) {
      int n = receiveFrom(fd, bufs.subspan(out), sizes.subspan(out), from.subspan(out), want - out);
      if (n < 0) return errno;
      out += size_t(n);
      return 0;
    }
    while (out < want) {
      if (inPlaceFits(s, bufs, out, want)) {
        if (int e = receiveInPlace(s, fd, bufs, sizes, from, out, want)) return e;
        continue;
      }
      int n = receiveGro(s, fd);
      if (n < 0) return errno;
      out = drainGro(bufs, sizes, from, out, want);
      if (n < kGroMessages) return 0;  // took all there was
    }
    return 0;
  }

  // Bulk traffic comes as coalesced runs of one segment size, and one recvmsg can scatter such a
  // run straight into the caller's buffers at that stride: no copy, but one call per run (a run
  // holds up to ~45 datagrams of a full-sized tunnel packet). Single datagrams and short runs
  // (handshakes, keepalives, many small flows) are better served 16 messages per call through
  // groMem_. So: in place while the socket's last receive brought a run of at least
  // kBulkSegments, and only where every buffer holds a segment of the size it last had.
  bool inPlaceFits(int s, std::span<const std::span<uint8_t>> bufs, size_t out, size_t want) const {
    size_t seg = rx_[s].seg;
    if (!opt_.inPlace || !rx_[s].bulk || seg == 0 || groNext_ < groCount_) return false;
    for (size_t k = out; k < want; ++k)
      if (bufs[k].size() < seg) return false;
    return true;
  }

  // One coalesced message, bufs[out + k] taking segment k at the stride S the socket's runs had so
  // far; what goes beyond the buffers lands in groMem_ (room for any UDP message, so nothing is
  // ever cut) and waits for the next call. A message at another stride is put right through
  // groMem_. Returns 0, or the errno of a failed recvmsg.
  int receiveInPlace(int s, int fd, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                     std::span<Endpoint> from, size_t& out, size_t want) {
    const size_t S = rx_[s].seg, m = want - out;
    uint8_t* spill = groMemory() + kGroBytes;  // the second slot; the first takes a gather
    iovec iov[kBatch + 1];
    for (size_t k = 0; k < m; ++k) iov[k] = {bufs[out + k].data(), S};
    iov[m] = {spill, kGroBytes};
    sockaddr_storage addr;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr h{};
    h.msg_name = &addr;
    h.msg_namelen = sizeof addr;
    h.msg_iov = iov;
    h.msg_iovlen = m + 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    ssize_t r = ::recvmsg(fd, &h, MSG_DONTWAIT);
    if (r < 0) return errno;
    if (h.msg_flags & MSG_TRUNC) return 0;  // never delivered half (more room than UDP carries)
    const size_t len = size_t(r), seg = segmentOf(h, len);
    const Endpoint who = fromSockaddr(addr);
    const bool single = seg >= len;
    learn(s, single ? 1 : (len + seg - 1) / seg, single ? 0 : seg);
    groCount_ = groNext_ = 0;
    if (single ? len <= S : seg == S) {
      // Each datagram sits in its own buffer already.
      size_t placed = std::min((std::max(len, size_t(1)) + S - 1) / S, m);
      for (size_t j = 0; j < placed; ++j) {
        sizes[out + j] = std::min(S, len - j * S);
        from[out + j] = who;
      }
      out += placed;
      if (opt_.inPlaceCount) opt_.inPlaceCount->fetch_add(placed, std::memory_order_relaxed);
      if (len > m * S) groRuns_[groCount_++] = {spill, len - m * S, S, who};
      return 0;
    }
    // At the wrong stride: gather the part in the caller's buffers right in front of the spilled
    // rest, then split the whole as a run from groMem_.
    size_t head = std::min(len, m * S);
    if (head > kGroBytes) return 0;  // no UDP message is this long; dropped whole
    uint8_t* at = spill - head;
    for (size_t j = 0, done = 0; done < head; ++j, done += S)
      std::memcpy(at + done, bufs[out + j].data(), std::min(S, head - done));
    groRuns_[groCount_++] = {at, len, single ? len : seg, who};
    out = drainGro(bufs, sizes, from, out, want);
    return 0;
  }

  // The segment size of a received message: the kernel's note on a coalesced run, else its length.
  static size_t segmentOf(msghdr& h, size_t len) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int v;
        std::memcpy(&v, CMSG_DATA(c), sizeof v);
        if (v > 0) return size_t(v);
      }
    }
    return len;
  }

  // What a receive on socket s carried: its largest message's segment count, and the segment size
  // of its coalesced runs (0: none).
  void learn(int s, size_t segments, size_t seg) {
    rx_[s].bulk = segments >= kBulkSegments;
    if (seg) rx_[s].seg = seg;
  }

  uint8_t* groMemory() {
    // Not zeroed: pages are touched only as coalesced runs arrive.
    if (!groMem_) groMem_.reset(new uint8_t[kGroMessages * kGroBytes]);
    return groMem_.get();
  }

  // Fills the coalescing buffers with up to kGroMessages receives; the number of messages the
  // kernel gave, or -1 and errno.
  int receiveGro(int s, int fd) {
    uint8_t* mem = groMemory();
    mmsghdr msgs[kGroMessages];
    iovec iov[kGroMessages];
    sockaddr_storage addrs[kGroMessages];
    alignas(cmsghdr) char control[kGroMessages][CMSG_SPACE(sizeof(int))];
    for (int k = 0; k < kGroMessages; ++k) {
      iov[k] = {mem + size_t(k) * kGroBytes, kGroBytes};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
      msgs[k].msg_hdr.msg_name = &addrs[k];
      msgs[k].msg_hdr.msg_namelen = sizeof addrs[k];
      msgs[k].msg_hdr.msg_control = control[k];
      msgs[k].msg_hdr.msg_controllen = sizeof control[k];
    }
    int n = ::recvmmsg(fd, msgs, kGroMessages, MSG_DONTWAIT, nullptr);
    if (n <= 0) return n < 0 ? -1 : 0;
    groCount_ = groNext_ = 0;
    size_t most = 1, runSeg = 0;
    for (int k = 0; k < n; ++k) {
      if (msgs[k].msg_hdr.msg_flags & MSG_TRUNC) continue;
      size_t len = msgs[k].msg_len, seg = segmentOf(msgs[k].msg_hdr, len);
      if (seg < len) {
        most = std::max(most, (len + seg - 1) / seg);
        runSeg = seg;
      }
      groRuns_[groCount_++] = {mem + size_t(k) * kGroBytes, len, seg, fromSockaddr(addrs[k])};
    }
    learn(s, most, runSeg);
    return n;
  }

  // Splits what groMem_ holds into bufs[out, want), one datagram each; what does not fit waits for
  // the next call. A datagram larger than its buffer is dropped, never cut short. Returns the new out.
  size_t drainGro(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, std::span<Endpoint> from,
                  size_t out, size_t want) {
    while (groNext_ < groCount_ && out < want) {
      GroRun& r = groRuns_[groNext_];
      size_t n = std::min(r.seg, r.len);
      if (n <= bufs[out].size()) {
        std::memcpy(bufs[out].data(), r.data, n);
        sizes[out] = n;
        from[out] = r.from;
        ++out;
      }
      r.data += n;
      r.len -= n;
      if (r.len == 0) ++groNext_;
    }
    return out;
  }

  static int receiveFrom(int fd, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                         std::span<Endpoint> from, size_t want) {
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_storage addrs[kBatch];
    for (size_t k = 0; k < want; ++k) {
      iov[k] = {bufs[k].data(), bufs[k].size()};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
      msgs[k].msg_hdr.msg_name = &addrs[k];
      msgs[k].msg_hdr.msg_namelen = sizeof addrs[k];
    }
    int n = ::recvmmsg(fd, msgs, unsigned(want), MSG_DONTWAIT, nullptr);
    if (n <= 0) return n;
    // Truncated datagrams are not ours to deliver half: drop them in place.
    int out = 0;
    for (int k = 0; k < n; ++k) {
      if (msgs[k].msg_hdr.msg_flags & MSG_TRUNC) continue;
      if (out != k) {
        if (bufs[out].size() < msgs[k].msg_len) continue;
        std::memcpy(bufs[out].data(), bufs[k].data(), msgs[k].msg_len);
      }
      sizes[out] = msgs[k].msg_len;
      from[out] = fromSockaddr(addrs[k]);
      ++out;
    }
    if (out == 0) errno = EAGAIN;
    return out == 0 ? -1 : out;
  }

  // How many datagrams from i on one segmented send can carry: equal sizes, the last one may
  // be shorter, within the kernel's segment and byte limits.
  static size_t gsoRun(std::span<const std::span<const uint8_t>> bufs, size_t i) {
    size_t seg = bufs[i].size();
    if (seg == 0) return 1;
    size_t n = 1, total = seg;
    while (i + n < bufs.size() && n < kMaxGsoSegments) {
      size_t s = bufs[i + n].size();
      if (s > seg || s == 0 || total + s > kMaxGsoBytes) break;
      total += s;
      ++n;
      if (s < seg) break;
    }
    return n;
  }

  static int sendSegmented(int fd, std::span<const std::span<const uint8_t>> run, sockaddr_storage& ss,
                           socklen_t len) {
    iovec iov[kMaxGsoSegments];
    for (size_t k = 0; k < run.size(); ++k) iov[k] = {const_cast<uint8_t*>(run[k].data()), run[k].size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))]{};
    msghdr m{};
    m.msg_name = &ss;
    m.msg_namelen = len;
    m.msg_iov = iov;
    m.msg_iovlen = run.size();
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t seg = uint16_t(run[0].size());
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    for (;;) {
      if (::sendmsg(fd, &m, 0) >= 0) return 0;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitWritable(fd);
        continue;
      }
      if (errno == EINTR) continue;
      return errno;
    }
  }

  // Plain datagrams from i on; advances i past what went out.
  static int sendBatch(int fd, std::span<const std::span<const uint8_t>> bufs, size_t& i, sockaddr_storage& ss,
                       socklen_t len) {
    size_t n = std::min(bufs.size() - i, size_t(kBatch));
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    for (size_t k = 0; k < n; ++k) {
      iov[k] = {const_cast<uint8_t*>(bufs[i + k].data()), bufs[i + k].size()};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
      msgs[k].msg_hdr.msg_name = &ss;
      msgs[k].msg_hdr.msg_namelen = len;
    }
    size_t done = 0;
    while (done < n) {
      int r = ::sendmmsg(fd, msgs + done, unsigned(n - done), 0);
      if (r > 0) {
        done += size_t(r);
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitWritable(fd);
        continue;
      }
      if (errno == EINTR) continue;
      return errno;
    }
    i += n;
    return 0;
  }

  static void waitWritable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }

  UdpOptions opt_;
  std::shared_mutex mu_;  // shared: receive/send; exclusive: open/close swap the sockets
  int v4_ = -1, v6_ = -1, wake_ = -1;
  std::atomic<bool> closed_{true};
  std::atomic<bool> gso_;
  std::atomic<unsigned> turn_{0};
  std::mutex markMu_;   // one setMark at a time
  uint32_t mark_ = 0;   // written by setMark (markMu_, mu_ shared), read by open (mu_ exclusive)

  // The receive side of coalescing, under rxMu_.
  struct GroRun {
    uint8_t* data;
    size_t len, seg;
    Endpoint from;
  };
  std::mutex rxMu_;
  bool gro4_ = false, gro6_ = false;
  std::unique_ptr<uint8_t[]> groMem_;
  GroRun groRuns_[kGroMessages];
  struct RxState {
    size_t seg = 0;     // the segment size of the socket's last coalesced run
    bool bulk = false;  // its last receive brought a run of kBulkSegments or more
  };
  RxState rx_[2];  // IPv4, IPv6
  size_t groCount_ = 0, groNext_ = 0;
};

}  // namespace

std::unique_ptr<os::UdpBind> newUdpBind(UdpOptions options) { return std::make_unique<LinuxUdpBind>(options); }

}  // namespace os::linux

std::unique_ptr<os::UdpBind> os::newSystemUdpBind() { return os::linux::newUdpBind(); }
