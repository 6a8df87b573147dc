#include "wg/loopback.h"

#include <algorithm>
#include <chrono>

#include "wg/obfuscation.h"

namespace wg::loopback {

class BindCore : public std::enable_shared_from_this<BindCore> {
 public:
  explicit BindCore(Network& n) : net(n) {}
  Network& net;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Datagram> queue;
  bool open = false;
  uint16_t port = 0;
};

namespace {

class MemoryBind final : public os::UdpBind {
 public:
  explicit MemoryBind(std::shared_ptr<BindCore> c) : core_(std::move(c)) {}
  ~MemoryBind() override { base::ignore(close(), "teardown"); }

  base::Result<uint16_t> open(uint16_t port) override {
    Network& net = core_->net;
    std::lock_guard nl(net.mu_);
    {
      std::lock_guard lk(core_->mu);
      if (core_->open) return base::fail("open");
    }
    if (port == 0)
      while (net.open_.count(port = net.nextPort_++)) {
      }
    if (net.open_.count(port)) return base::fail("address in use");
    net.open_[port] = core_;
    std::lock_guard lk(core_->mu);
    core_->open = true;
    core_->port = port;
    core_->queue.clear();
    return port;
  }

  base::Error close() override {
    Network& net = core_->net;
    std::lock_guard nl(net.mu_);
    std::lock_guard lk(core_->mu);
    if (!core_->open) return {};
    core_->open = false;
    net.open_.erase(core_->port);
    core_->cv.notify_all();
    return {};
  }

  base::Result<int> receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            std::span<os::Endpoint> from) override {
    std::unique_lock lk(core_->mu);
    core_->cv.wait(lk, [&] { return !core_->open || !core_->queue.empty(); });
    if (!core_->open) return base::fail("closed");
    int n = 0;
    while (n < static_cast<int>(bufs.size()) && !core_->queue.empty()) {
      Datagram& d = core_->queue.front();
      size_t len = std::min(d.data.size(), bufs[n].size());
      std::copy(d.data.begin(), d.data.begin() + len, bufs[n].begin());
      sizes[n] = len;
      from[n] = d.from;
      core_->queue.pop_front();
      ++n;
    }
    return n;
  }

  base::Error send(std::span<const std::span<const uint8_t>> bufs, const os::Endpoint& to) override {
    os::Endpoint self;
    {
      std::lock_guard lk(core_->mu);
      if (!core_->open) return base::fail("closed");
      self = Network::local(core_->port);
    }
    for (auto& b : bufs) core_->net.deliver(to, self, b);
    return {};
  }

  int batchSize() override { return 64; }
  base::Error setMark(uint32_t) override { return {}; }

 private:
  std::shared_ptr<BindCore> core_;
};

}  // namespace

void Network::setTap(Tap tap) {
  std::lock_guard lk(mu_);
  tap_ = std::move(tap);
}

os::Endpoint Network::local(uint16_t port) {
  os::Endpoint e;
  e.addr[0] = 127;
  e.addr[3] = 1;
  e.port = port;
  return e;
}

bool Network::deliver(const os::Endpoint& to, const os::Endpoint& from, std::span<const uint8_t> data) {
  Datagram d{{data.begin(), data.end()}, from, to};
  std::shared_ptr<BindCore> target;
  {
    std::lock_guard lk(mu_);
    if (tap_ && !tap_(d)) return false;
    auto it = open_.find(to.port);
    if (it == open_.end()) return false;
    target = it->second;
  }
  {
    std::lock_guard lk(target->mu);
    if (!target->open || target->queue.size() > 4096) return false;
    target->queue.push_back(std::move(d));
  }
  target->cv.notify_one();
  return true;
}

std::unique_ptr<os::UdpBind> Network::newBind() { return std::make_unique<MemoryBind>(std::make_shared<BindCore>(*this)); }

class TunCore {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> in, out;
  bool closed = false;
  int mtu = 1420;
  bool whole = false;  // `in` holds items: u32 count, then per packet u16 length and bytes
};

namespace {

class MemoryTun final : public os::TunDevice {
 public:
  explicit MemoryTun(std::shared_ptr<TunCore> c) : core_(std::move(c)) {}
  ~MemoryTun() override { base::ignore(close(), "teardown"); }

  base::Result<int> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    std::unique_lock lk(core_->mu);
    core_->cv.wait(lk, [&] { return core_->closed || !core_->in.empty(); });
    if (core_->closed) return base::fail("closed");
    int n = 0;
    while (n < static_cast<int>(bufs.size()) && !core_->in.empty()) {
      auto& p = core_->in.front();
      size_t len = std::min(p.size(), bufs[n].size() - offset);
      std::copy(p.begin(), p.begin() + len, bufs[n].begin() + offset);
      sizes[n] = len;
      core_->in.pop_front();
      ++n;
    }
    return n;
  }

  base::Result<int> write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    std::lock_guard lk(core_->mu);
    if (core_->closed) return base::fail("closed");
    for (auto& b : bufs) core_->out.emplace_back(b.begin() + offset, b.end());
    core_->cv.notify_all();
    return static_cast<int>(bufs.size());
  }

  static constexpr size_t kWholeSize = 65536;
  size_t wholeSize() override { return core_->whole ? kWholeSize : 0; }

  base::Result<int> readWhole(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              std::span<size_t> packets) override {
    std::unique_lock lk(core_->mu);
    core_->cv.wait(lk, [&] { return core_->closed || !core_->in.empty(); });
    if (core_->closed) return base::fail("closed");
    size_t n = 0;
    while (n < bufs.size() && !core_->in.empty()) {
      auto& p = core_->in.front();
      if (p.size() <= bufs[n].size()) {  // larger items are lost, as on a real device
        std::copy(p.begin(), p.end(), bufs[n].begin());
        sizes[n] = p.size();
        packets[n++] = loadLe32(p.data());
      }
      core_->in.pop_front();
    }
    return int(n);
  }

  std::span<const uint8_t> wholeHead(std::span<const uint8_t> item) override {
    return item.subspan(6, size_t{item[4]} | size_t{item[5]} << 8);
  }

  size_t cut(std::span<const uint8_t> item, size_t index, std::span<uint8_t> out) override {
    size_t at = 4;
    for (size_t k = 0, count = loadLe32(item.data()); k < count; ++k) {
      size_t len = size_t{item[at]} | size_t{item[at + 1]} << 8;
      if (k == index) {
        if (out.size() < len) return 0;
        std::copy_n(item.data() + at + 2, len, out.data());
        return len;
      }
      at += 2 + len;
    }
    return 0;
  }

  base::Result<int> mtu() override { return core_->mtu; }
  base::Result<std::string> name() override { return std::string("mem0"); }
  int batchSize() override { return 64; }

  std::optional<os::TunEvent> nextEvent() override {
    std::unique_lock lk(core_->mu);
    if (!sentUp_) {
      sentUp_ = true;
      return os::TunEvent::Up;
    }
    core_->cv.wait(lk, [&] { return core_->closed; });
    return std::nullopt;
  }

  base::Error close() override {
    std::lock_guard lk(core_->mu);
    core_->closed = true;
    core_->cv.notify_all();
    return {};
  }

 private:
  std::shared_ptr<TunCore> core_;
  bool sentUp_ = false;
};

}  // namespace

namespace {

std::vector<uint8_t> itemOf(const std::vector<std::span<const uint8_t>>& packets) {
  std::vector<uint8_t> item(4);
  storeLe32(item.data(), uint32_t(packets.size()));
  for (auto p : packets) {
    item.push_back(uint8_t(p.size()));
    item.push_back(uint8_t(p.size() >> 8));
    item.insert(item.end(), p.begin(), p.end());
  }
  return item;
}

}  // namespace

void TunHandle::inject(std::span<const uint8_t> packet) {
  {
    std::lock_guard lk(core_->mu);
    if (core_->whole)
      core_->in.push_back(itemOf({packet}));
    else
      core_->in.emplace_back(packet.begin(), packet.end());
  }
  core_->cv.notify_all();
}

void TunHandle::injectItems(const std::vector<std::vector<std::vector<uint8_t>>>& items) {
  {
    std::lock_guard lk(core_->mu);
    for (auto& packets : items) core_->in.push_back(itemOf({packets.begin(), packets.end()}));
  }
  core_->cv.notify_all();
}

void TunHandle::injectAll(const std::vector<std::vector<uint8_t>>& packets) {
  {
    std::lock_guard lk(core_->mu);
    for (auto& p : packets) core_->in.push_back(p);
  }
  core_->cv.notify_all();
}

bool TunHandle::take(std::vector<uint8_t>& packet, Nanos timeout) {
  std::unique_lock lk(core_->mu);
  if (!core_->cv.wait_for(lk, timeout, [&] { return !core_->out.empty(); })) return false;
  packet = std::move(core_->out.front());
  core_->out.pop_front();
  return true;
}

size_t TunHandle::written() {
  std::lock_guard lk(core_->mu);
  return core_->out.size();
}

std::pair<std::unique_ptr<os::TunDevice>, TunHandle> newTun(int mtu, bool wholeItems) {
  auto core = std::make_shared<TunCore>();
  core->mtu = mtu;
  core->whole = wholeItems;
  return {std::make_unique<MemoryTun>(core), TunHandle(core)};
}

}  // namespace wg::loopback
