#include "os/linux/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "os/linux/tun_offload.h"
#include "os/linux/sys_error.h"

namespace os::linux {

namespace {

constexpr int kBatch = 128;
constexpr size_t kMaxPacket = 65535;

base::Error sysFail(const char* what, int err) { return sysErrorLower(what, err); }

class LinuxTun final : public os::TunDevice {
 public:
  LinuxTun(int fd, int ctl, int nl, int wake, std::string name, TunOptions o)
      : fd_(fd), ctl_(ctl), nl_(nl), wake_(wake), name_(std::move(name)), opt_(o), readBuf_(kMaxPacket + 16) {}
  ~LinuxTun() override { base::ignore(close(), "teardown"); }

  base::Result<int> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    std::shared_lock lock(mu_);
    std::lock_guard rl(readMu_);
    size_t want = std::min({bufs.size(), sizes.size(), size_t(kBatch)});
    if (want == 0) return base::fail("read: no buffers");
    size_t n = 0;
    for (;;) {
      if (closed_.load()) return base::fail("closed");
      n = drainPending(bufs, sizes, offset, 0, want);
      while (n < want) {
        ssize_t r = ::read(fd_, readBuf_.data(), readBuf_.size());
        if (r < 0) {
          if (errno == EAGAIN || errno == EINTR) break;
          if (n) break;
          return closed_.load() ? base::fail("closed") : sysFail("read", errno);
        }
        pendingLen_ = size_t(r);
        pendingIndex_ = 0;
        n = drainPending(bufs, sizes, offset, n, want);
      }
      if (n) return int(n);
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return sysFail("poll", errno);
    }
  }

  base::Result<int> write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    std::shared_lock lock(mu_);
    if (closed_.load()) return base::fail("closed");
    std::lock_guard wl(writeMu_);
    int written = 0;
    for (size_t base = 0; base < bufs.size(); base += Coalescer::kMaxPackets) {
      size_t n = std::min(bufs.size() - base, Coalescer::kMaxPackets);
      pkts_.clear();
      for (size_t i = 0; i < n; ++i) {
        auto b = bufs[base + i];
        pkts_.push_back(b.size() > offset ? b.subspan(offset) : std::span<uint8_t>());
      }
      if (opt_.offload && opt_.coalesce) {
        size_t items = coalescer_.plan(pkts_);
        for (size_t k = 0; k < items; ++k) {
          const WriteItem& it = coalescer_.item(k);
          auto e = writeItem(it);
          if (e) return e;
          written += it.count;
        }
      } else {
        for (auto& p : pkts_) {
          if (p.empty()) continue;
          auto e = writeOne(p);
          if (e) return e;
          ++written;
        }
      }
    }
    return written;
  }

  base::Result<int> mtu() override {
    std::shared_lock lock(mu_);
    if (closed_.load()) return base::fail("closed");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    if (::ioctl(ctl_, SIOCGIFMTU, &ifr) != 0) return sysFail("mtu", errno);
    return ifr.ifr_mtu;
  }

  base::Result<std::string> name() override {
    if (closed_.load()) return base::fail("closed");
    return name_;
  }

  int batchSize() override { return kBatch; }

  size_t wholeSize() override { return opt_.offload ? kMaxPacket + sizeof(VnetHdr) : 0; }

  base::Result<int> readWhole(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              std::span<size_t> packets) override {
    std::shared_lock lock(mu_);
    std::lock_guard rl(readMu_);
    size_t want = std::min({bufs.size(), sizes.size(), packets.size(), size_t(kBatch)});
    if (want == 0) return base::fail("read: no buffers");
    if (!opt_.offload) return base::fail("read whole: no offloads");
    for (;;) {
      if (closed_.load()) return base::fail("closed");
      size_t n = 0;
      while (n < want) {
        ssize_t r = ::read(fd_, bufs[n].data(), bufs[n].size());
        if (r < 0) {
          if (errno == EAGAIN || errno == EINTR) break;
          if (n) break;
          return closed_.load() ? base::fail("closed") : sysFail("read", errno);
        }
        size_t count = wholePackets({bufs[n].data(), size_t(r)});
        if (count == 0) continue;  // nothing sane to deliver
        sizes[n] = size_t(r);
        packets[n++] = count;
      }
      if (n) return int(n);
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return sysFail("poll", errno);
    }
  }

  std::span<const uint8_t> wholeHead(std::span<const uint8_t> item) override {
    return item.size() > sizeof(VnetHdr) ? item.subspan(sizeof(VnetHdr)) : std::span<const uint8_t>();
  }

  size_t cut(std::span<const uint8_t> item, size_t index, std::span<uint8_t> out) override {
    return cutWhole(item, index, out);
  }

  std::optional<TunEvent> nextEvent() override {
    std::shared_lock lock(mu_);
    std::lock_guard el(eventMu_);
    for (;;) {
      if (closed_.load()) return std::nullopt;
      State now = readState();
      if (!haveState_ || now.up != last_.up) {
        haveState_ = true;
        bool mtuChanged = now.mtu != last_.mtu && last_.mtu != 0;
        last_ = now;
        pendingMtuEvent_ = mtuChanged;
        return now.up ? TunEvent::Up : TunEvent::Down;
      }
      if (pendingMtuEvent_ || now.mtu != last_.mtu) {
        pendingMtuEvent_ = false;
        last_ = now;
        return TunEvent::MTUUpdate;
      }
      // Netlink only wakes us; the flags themselves come from the interface.
      pollfd p[2] = {{nl_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return std::nullopt;
      if (p[0].revents & POLLIN) {
        char drain[8192];
        while (::recv(nl_, drain, sizeof drain, MSG_DONTWAIT) > 0) {
        }
      }
    }
  }

  base::Error close() override {
    if (closed_.exchange(true)) return {};
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    std::unique_lock lock(mu_);
    for (int fd : {fd_, ctl_, nl_, wake_})
      if (fd >= 0) ::close(fd);
    fd_ = ctl_ = nl_ = wake_ = -1;
    return {};
  }

 private:
  struct State {
    bool up = false;
    int mtu = 0;
  };

  State readState() {
    State s;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    if (::ioctl(ctl_, SIOCGIFFLAGS, &ifr) == 0) s.up = (ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING);
    if (::ioctl(ctl_, SIOCGIFMTU, &ifr) == 0) s.mtu = ifr.ifr_mtu;
    return s;
  }

  // Hands out what is left of the last packet read (all of it, or the next segments of a
  // super-packet) into bufs[n..want). Returns the new count.
  size_t drainPending(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset, size_t n,
                      size_t want) {
    if (pendingLen_ == 0) return n;
    std::span<const uint8_t> item(readBuf_.data(), pendingLen_);
    if (!opt_.offload) {
      if (bufs[n].size() >= offset + item.size()) {
        std::memcpy(bufs[n].data() + offset, item.data(), item.size());
        sizes[n++] = item.size();
      }
      pendingLen_ = 0;
      return n;
    }
    if (pendingIndex_ == 0) pendingCount_ = wholePackets(item);
    while (pendingIndex_ < pendingCount_ && n < want) {
      size_t len = bufs[n].size() > offset ? cutWhole(item, pendingIndex_, bufs[n].subspan(offset)) : 0;
      ++pendingIndex_;
      if (len) sizes[n++] = len;
    }
    if (pendingIndex_ >= pendingCount_) pendingLen_ = 0;
    return n;
  }

  base::Error writeOne(std::span<uint8_t> p) {
    VnetHdr h{};
    iovec iov[2] = {{&h, sizeof h}, {p.data(), p.size()}};
    return writeIov(opt_.offload ? iov : iov + 1, opt_.offload ? 2 : 1);
  }

  base::Error writeItem(const WriteItem& it) {
    VnetHdr h = it.hdr;
    iovec iov[Coalescer::kMaxSegments + 1];
    iov[0] = {&h, sizeof h};
    int n = 1;
    uint16_t p = it.first;
    size_t hlen = it.hdr.hdrLen;
    iov[n++] = {pkts_[p].data(), pkts_[p].size()};
    for (p = coalescer_.next(p); p != Coalescer::kEnd; p = coalescer_.next(p))
      iov[n++] = {pkts_[p].data() + hlen, pkts_[p].size() - hlen};
    return writeIov(iov, n);
  }

  base::Error writeIov(iovec* iov, int n) {
    for (;;) {
      if (::writev(fd_, iov, n) >= 0) return {};
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      // A packet the kernel refuses (malformed) is dropped; the rest of the batch goes on.
      if (errno == EINVAL || errno == EMSGSIZE || errno == EFAULT) return {};
      return sysFail("write", errno);
    }
  }

  int fd_, ctl_, nl_, wake_;
  std::string name_;
  TunOptions opt_;
  std::shared_mutex mu_;  // shared: I/O; exclusive: close releases the descriptors
  std::atomic<bool> closed_{false};

  std::mutex readMu_;
  std::vector<uint8_t> readBuf_;
  size_t pendingLen_ = 0, pendingIndex_ = 0, pendingCount_ = 0;

  std::mutex writeMu_;
  std::vector<std::span<uint8_t>> pkts_;
  Coalescer coalescer_;

  std::mutex eventMu_;
  State last_;
  bool haveState_ = false, pendingMtuEvent_ = false;
};

}  // namespace

base::Result<std::unique_ptr<os::TunDevice>> openTun(const std::string& name, int mtu, TunOptions options) {
  if (name.empty() || name.size() >= IFNAMSIZ) return base::fail("tun: bad name");
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return sysFail("tun: open /dev/net/tun", errno);
  auto fail = [&](const char* what) {
    int e = errno;
    ::close(fd);
    return sysFail(what, e);
  };
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (options.offload ? IFF_VNET_HDR : 0);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) return fail("tun: create");
  std::string actual = ifr.ifr_name;
  if (options.offload) {
    int hdr = sizeof(VnetHdr);
    if (::ioctl(fd, TUNSETVNETHDRSZ, &hdr) != 0) return fail("tun: vnet header");
    if (::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0) return fail("tun: offload");
  }
  int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (ctl < 0) return fail("tun: control socket");
  ifreq m{};
  std::strncpy(m.ifr_name, actual.c_str(), IFNAMSIZ - 1);
  m.ifr_mtu = mtu;
  if (mtu > 0 && ::ioctl(ctl, SIOCSIFMTU, &m) != 0) {
    int e = errno;
    ::close(ctl);
    ::close(fd);
    return sysFail("tun: mtu", e);
  }
  int nl = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (nl >= 0) {
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK;
    if (::bind(nl, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(nl);
      nl = -1;
    }
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(ctl);
    if (nl >= 0) ::close(nl);
    ::close(fd);
    return sysFail("tun: eventfd", e);
  }
  return std::unique_ptr<os::TunDevice>(std::make_unique<LinuxTun>(fd, ctl, nl, wake, actual, options));
}

}  // namespace os::linux
