#include "client/filter/filter.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/ipaddr.h"
#include "client/filter/push.h"
#include "client/log.h"

namespace client {
namespace {

constexpr uint32_t directTTL = 3;
// Work that outside traffic starts is bounded: past these queues a job is dropped and counted.
// IPv6 refusals and push deliveries go one at a time, in order; direct queries may each wait
// for the whole upstream time-out, so a few run at once.
constexpr size_t refusalQueue = 256;
constexpr size_t directThreads = 8, directQueue = 256;
constexpr size_t pushQueue = 64;
const uint8_t exitAddr[4] = {10, 97, 0, 1};

std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

}  // namespace

// What outlives a Read or Write call: the wrapped device with its write lock, and what direct
// answers need. Jobs hold it by shared pointer, so it stays valid until the last one ends.
struct filterTUN::Shared {
  std::unique_ptr<os::TunDevice> inner;
  std::mutex writeMu;
  std::vector<std::string> hostDNS;
  Upstream upstream;

  // Hands one packet to the system; the result is ignored (after close it fails inside inner).
  void inject(std::span<const uint8_t> packet) {
    std::vector<uint8_t> buf(4 + packet.size());
    if (!packet.empty()) std::memcpy(buf.data() + 4, packet.data(), packet.size());
    std::span<uint8_t> one[1] = {std::span<uint8_t>(buf)};
    std::lock_guard<std::mutex> g(writeMu);
    (void)inner->write(one, 4);
  }

  static void resolveDirect(const std::shared_ptr<Shared>& self, std::vector<uint8_t> packet, std::string name) {
    size_t h = size_t(packet[0] & 0x0F) * 4;
    auto query = std::span<const uint8_t>(packet).subspan(h + 8);
    auto answer = queryDNS(self->hostDNS, query, self->upstream);
    if (answer.empty()) {
      logf("dns.fail name=%s", name);
      return;
    }
    clampTTL(answer, directTTL);
    auto reply = dnsResponsePacket(packet, answer);
    if (reply.empty()) return;
    auto ips = answerIPv4(answer);
    if (ips.empty())
      logf("dns.direct name=%s empty=1", name);
    else
      logf("dns.direct name=%s ip=%s", name, joinComma(ips));
    self->inject(reply);
  }
};

filterTUN::filterTUN(std::unique_ptr<os::TunDevice> inner, std::vector<std::string> names,
                     std::vector<std::string> hostDNS, PushFn push, Upstream upstream)
    : shared_(std::make_shared<Shared>()),
      suffixes_(names),
      push_(std::move(push)),
      refusals_(1, refusalQueue, "kv-ipv6-refuse"),
      direct_(directThreads, directQueue, "kv-dns-direct"),
      pushes_(1, pushQueue, "kv-push") {
  shared_->inner = std::move(inner);
  shared_->hostDNS = std::move(hostDNS);
  shared_->upstream = std::move(upstream);
  if (!shared_->upstream.udp) shared_->upstream.udp = os::systemDnsUdp();
}

filterTUN::~filterTUN() = default;

base::Result<int> filterTUN::mtu() { return shared_->inner->mtu(); }
base::Result<std::string> filterTUN::name() { return shared_->inner->name(); }
int filterTUN::batchSize() { return shared_->inner->batchSize(); }
std::optional<os::TunEvent> filterTUN::nextEvent() { return shared_->inner->nextEvent(); }
base::Error filterTUN::close() { return shared_->inner->close(); }

filterTUN::Drops filterTUN::dropped() const { return {refusals_.dropped(), direct_.dropped(), pushes_.dropped()}; }

void filterTUN::replyEmpty(std::span<const uint8_t> queryPacket, std::span<const uint8_t> query) {
  auto answer = emptyNoData(query);
  if (answer.empty()) return;
  auto reply = dnsResponsePacket(queryPacket, answer);
  if (reply.empty()) return;
  shared_->inject(reply);
}

bool filterTUN::handleDNS(std::span<uint8_t> packet) {
  std::span<uint8_t> message;
  if (!dnsQueryInto(packet, name_, message)) return false;
  uint16_t type = questionType(message);
  if (serviceName(name_) || type == typeAAAA || type == typeHTTPS) {
    replyEmpty(packet, message);
    return true;
  }
  lowerName(name_, lowered_);
  bool isListed = suffixes_.contains(lowered_);
  if (type == typeA && isListed) {
    // Goes on down the read path, into the tunnel to the exit resolver.
    rewriteAddr(packet, Which::Destination, exitAddr);
    logf("dns.ask name=%s", name_);
    return false;
  }
  if (isListed) {
    replyEmpty(packet, message);
    return true;
  }
  // The job gets its own copy: the engine reuses its buffer as soon as read returns. Past the
  // queue there is no answer, and the system's resolver asks again.
  (void)direct_.post([sh = shared_, copy = std::vector<uint8_t>(packet.begin(), packet.end()), name = name_]() mutable {
    Shared::resolveDirect(sh, std::move(copy), std::move(name));
  });
  return true;
}

base::Result<int> filterTUN::read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  for (;;) {
    auto r = shared_->inner->read(bufs, sizes, offset);
    if (!r.ok() || r.value <= 0) return r;
    size_t n = std::min({size_t(r.value), bufs.size(), sizes.size()});
    size_t k = 0;
    for (size_t j = 0; j < n; ++j) {
      if (offset > bufs[j].size()) continue;
      size_t len = std::min(sizes[j], bufs[j].size() - offset);
      auto p = bufs[j].subspan(offset, len);
      if (len != 0 && (p[0] >> 4) == 6) {
        auto refusal = ipv6Unreachable(p);
        if (!refusal.empty())
          (void)refusals_.post([sh = shared_, r = std::move(refusal)] { sh->inject(r); });
        if (!v6Once_.exchange(true)) logf("ipv6.drop");
        continue;
      }
      if (handleDNS(p)) continue;
      // Nothing else to the steering resolver is delivered: TCP to port 53, other ports, answers.
      if (len >= 20 && (p[0] >> 4) == 4 && base::ipv4Of(&p[16]) == steeringResolver) continue;
      rewriteOutbound(p);
      if (j != k) {
        // Slot k may be one skipped for ending before the offset: then nothing fits.
        size_t room = bufs[k].size() > offset ? bufs[k].size() - offset : 0;
        size_t c = std::min(len, room);
        if (c != 0) std::memmove(bufs[k].data() + offset, p.data(), c);
        sizes[k] = c;
      } else {
        sizes[k] = len;
      }
      ++k;
    }
    if (k > 0) return int(k);
  }
}

base::Result<int> filterTUN::write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  // The engine's own list is passed on unless a packet is taken out or cut; only then is a new
  // list made, so ordinary batches cost no allocation.
  std::vector<std::span<uint8_t>> changed;
  bool rebuilt = false;
  auto rebuild = [&](size_t upTo) {
    if (rebuilt) return;
    rebuilt = true;
    changed.reserve(bufs.size());
    changed.assign(bufs.begin(), bufs.begin() + std::ptrdiff_t(upTo));
  };
  for (size_t i = 0; i < bufs.size(); ++i) {
    const auto& b = bufs[i];
    if (offset >= b.size()) {
      if (rebuilt) changed.push_back(b);
      continue;
    }
    auto p = b.subspan(offset);
    if (auto body = pushBody(p)) {
      if (push_)
        (void)pushes_.post([fn = push_, copy = std::vector<uint8_t>(body->begin(), body->end())]() mutable {
          fn(std::move(copy));
        });
      rebuild(i);  // never reaches the system
      continue;
    }
    if (auto exit = rewriteExitAnswer(p); exit.ok) {
      if (offset + exit.length < b.size()) {
        rebuild(i);
        changed.push_back(b.first(offset + exit.length));
      } else if (rebuilt) {
        changed.push_back(b);
      }
      continue;
    }
    rewriteInbound(p);
    if (rebuilt) changed.push_back(b);
  }
  std::span<const std::span<uint8_t>> out = rebuilt ? std::span<const std::span<uint8_t>>(changed) : bufs;
  if (out.empty()) return int(bufs.size());
  base::Result<int> r;
  {
    std::lock_guard<std::mutex> g(shared_->writeMu);
    r = shared_->inner->write(out, offset);
  }
  if (out.size() == bufs.size()) return r;
  return base::Result<int>(int(bufs.size()), r.err);
}

}  // namespace client
