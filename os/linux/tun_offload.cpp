#include "os/linux/tun_offload.h"

#include <algorithm>
#include <cstring>

namespace os::linux {

namespace {

constexpr uint8_t kTcp = 6, kUdp = 17;
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20, kEce = 0x40,
                  kCwr = 0x80;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
// Stores a folded sum the way it was computed: in memory order.
void putSum(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

void ipv4HeaderChecksum(uint8_t* ip) {
  size_t ihl = size_t(ip[0] & 15) * 4;
  ip[10] = ip[11] = 0;
  putSum(ip + 10, uint16_t(~checksumFold(checksumAdd(ip, ihl, 0))));
}

// Where the transport header starts and which protocol it is; false for what we do not parse
// (IPv6 extension headers, IPv4 fragments).
struct L3 {
  size_t l4 = 0;
  uint8_t proto = 0;
  bool v6 = false;
};
bool parseL3(std::span<const uint8_t> ip, L3& out) {
  if (ip.size() < 20) return false;
  if ((ip[0] >> 4) == 4) {
    size_t ihl = size_t(ip[0] & 15) * 4;
    if (ihl < 20 || ip.size() < ihl || be16(&ip[2]) != ip.size()) return false;
    if ((be16(&ip[6]) & 0x3fff) != 0) return false;  // a fragment
    out = {ihl, ip[9], false};
    return true;
  }
  if ((ip[0] >> 4) == 6) {
    if (ip.size() < 40 || size_t(be16(&ip[4])) + 40 != ip.size()) return false;
    out = {40, ip[6], true};
    return true;
  }
  return false;
}

}  // namespace

uint16_t checksumFold(uint64_t acc) {
  acc = (acc & 0xffffffff) + (acc >> 32);
  acc = (acc & 0xffffffff) + (acc >> 32);
  acc = (acc & 0xffff) + (acc >> 16);
  acc = (acc & 0xffff) + (acc >> 16);
  return uint16_t(acc);
}

uint64_t pseudoHeaderSum(std::span<const uint8_t> ip, uint8_t proto, size_t l4Length) {
  uint8_t tail[8] = {0, 0, 0, 0, 0, proto, 0, 0};
  uint64_t acc;
  if ((ip[0] >> 4) == 4) {
    acc = checksumAdd(&ip[12], 8, 0);
    tail[6] = uint8_t(l4Length >> 8);
    tail[7] = uint8_t(l4Length);
    return checksumAdd(tail + 4, 4, acc);
  }
  acc = checksumAdd(&ip[8], 32, 0);
  put32(tail, uint32_t(l4Length));
  return checksumAdd(tail, 8, acc);
}

bool checksumsValid(std::span<const uint8_t> ip) {
  L3 l3;
  if (!parseL3(ip, l3)) return false;
  if (!l3.v6 && checksumFold(checksumAdd(ip.data(), l3.l4, 0)) != 0xffff) return false;
  if (l3.proto != kTcp && l3.proto != kUdp) return true;
  size_t len = ip.size() - l3.l4;
  if (len < (l3.proto == kTcp ? 20u : 8u)) return false;
  if (l3.proto == kUdp && !l3.v6 && be16(&ip[l3.l4 + 6]) == 0) return true;  // no checksum sent
  uint64_t acc = checksumAdd(&ip[l3.l4], len, pseudoHeaderSum(ip, l3.proto, len));
  return checksumFold(acc) == 0xffff;
}

bool completeChecksum(std::span<uint8_t> pkt, const VnetHdr& h) {
  size_t start = h.csumStart, at = size_t(h.csumStart) + h.csumOffset;
  if (start >= pkt.size() || at + 2 > pkt.size()) return false;
  // The field holds the pseudo-header sum already; cover it and the rest of the packet.
  uint16_t sum = uint16_t(~checksumFold(checksumAdd(&pkt[start], pkt.size() - start, 0)));
  if (sum == 0 && h.csumOffset == 6) sum = 0xffff;  // UDP sends a zero sum as all ones
  putSum(&pkt[at], sum);
  return true;
}

size_t gsoSegments(std::span<const uint8_t> pkt, const VnetHdr& h) {
  uint8_t type = h.gsoType & uint8_t(~kGsoEcn);
  if (type != kGsoTcpV4 && type != kGsoTcpV6) return 0;
  if (pkt.empty() || (pkt[0] >> 4) != (type == kGsoTcpV4 ? 4 : 6)) return 0;
  size_t l4 = h.csumStart;
  if (h.gsoSize == 0 || l4 < (type == kGsoTcpV4 ? 20u : 40u) || l4 + 20 > pkt.size()) return 0;
  size_t hlen = l4 + size_t(pkt[l4 + 12] >> 4) * 4;
  if (hlen < l4 + 20 || hlen > pkt.size()) return 0;
  size_t payload = pkt.size() - hlen;
  if (payload == 0) return 1;
  return (payload + h.gsoSize - 1) / h.gsoSize;
}

size_t gsoSegment(std::span<const uint8_t> pkt, const VnetHdr& h, size_t index, std::span<uint8_t> out) {
  size_t count = gsoSegments(pkt, h);
  if (index >= count) return 0;
  size_t l4 = h.csumStart;
  size_t hlen = l4 + size_t(pkt[l4 + 12] >> 4) * 4;
  size_t off = hlen + index * h.gsoSize;
  size_t seg = std::min<size_t>(h.gsoSize, pkt.size() - off);
  size_t total = hlen + seg;
  if (out.size() < total) return 0;
  uint8_t* o = out.data();
  std::memcpy(o, pkt.data(), hlen);
  std::memcpy(o + hlen, pkt.data() + off, seg);
  if ((o[0] >> 4) == 4) {
    put16(o + 2, uint16_t(total));
    put16(o + 4, uint16_t(be16(o + 4) + index));
    ipv4HeaderChecksum(o);
  } else {
    put16(o + 4, uint16_t(total - 40));
  }
  uint8_t* t = o + l4;
  put32(t + 4, uint32_t(be32(t + 4) + index * h.gsoSize));
  if (index + 1 < count) t[13] &= uint8_t(~(kFin | kPsh));
  if (index > 0) t[13] &= uint8_t(~kCwr);
  t[16] = t[17] = 0;
  size_t tcpLen = total - l4;
  uint64_t acc = checksumAdd(t, tcpLen, pseudoHeaderSum({o, total}, kTcp, tcpLen));
  putSum(t + 16, uint16_t(~checksumFold(acc)));
  return total;
}

namespace {

bool splitItem(std::span<const uint8_t> item, VnetHdr& h, std::span<const uint8_t>& pkt) {
  if (item.size() <= sizeof h) return false;
  std::memcpy(&h, item.data(), sizeof h);
  pkt = item.subspan(sizeof h);
  return true;
}

}  // namespace

size_t wholePackets(std::span<const uint8_t> item) {
  VnetHdr h;
  std::span<const uint8_t> pkt;
  if (!splitItem(item, h, pkt)) return 0;
  if (h.gsoType != kGsoNone) return gsoSegments(pkt, h);
  if (h.flags & kVnetNeedsCsum) {
    size_t at = size_t(h.csumStart) + h.csumOffset;
    if (h.csumStart >= pkt.size() || at + 2 > pkt.size()) return 0;
  }
  return 1;
}

size_t cutWhole(std::span<const uint8_t> item, size_t index, std::span<uint8_t> out) {
  VnetHdr h;
  std::span<const uint8_t> pkt;
  if (!splitItem(item, h, pkt)) return 0;
  if (h.gsoType != kGsoNone) return gsoSegment(pkt, h, index, out);
  if (index != 0 || out.size() < pkt.size()) return 0;
  std::memcpy(out.data(), pkt.data(), pkt.size());
  if ((h.flags & kVnetNeedsCsum) && !completeChecksum(out.first(pkt.size()), h)) return 0;
  return pkt.size();
}

size_t Coalescer::headerLength(std::span<const uint8_t> pkt) {
  L3 l3;
  if (!parseL3(pkt, l3) || l3.proto != kTcp || pkt.size() < l3.l4 + 20) return 0;
  size_t hlen = l3.l4 + size_t(pkt[l3.l4 + 12] >> 4) * 4;
  return hlen <= pkt.size() && hlen >= l3.l4 + 20 ? hlen : 0;
}

namespace {

// A TCP segment that may join a group: plain ACK (PSH allowed), payload present, checksums
// right, and for IPv4 no options (so the headers of the group can be the first one's).
struct Seg {
  L3 l3;
  size_t hlen = 0;
  size_t payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

bool segmentOf(std::span<const uint8_t> p, Seg& s) {
  if (!parseL3(p, s.l3) || s.l3.proto != kTcp) return false;
  if (!s.l3.v6 && s.l3.l4 != 20) return false;
  s.hlen = Coalescer::headerLength(p);
  if (s.hlen == 0 || s.hlen >= p.size()) return false;
  s.payload = p.size() - s.hlen;
  const uint8_t* t = &p[s.l3.l4];
  s.flags = t[13];
  if ((s.flags & (kFin | kSyn | kRst | kUrg | kEce | kCwr)) || !(s.flags & kAck)) return false;
  s.seq = be32(t + 4);
  return checksumsValid(p);
}

// Same flow and the same headers apart from lengths, ids, sequence and checksums.
bool sameFlow(std::span<const uint8_t> a, std::span<const uint8_t> b, const Seg& sa, const Seg& sb) {
  if (sa.l3.v6 != sb.l3.v6 || sa.hlen != sb.hlen) return false;
  if (!sa.l3.v6) {
    // tos, flags/fragment, ttl, protocol, addresses
    if (a[1] != b[1] || a[6] != b[6] || a[8] != b[8] || std::memcmp(&a[12], &b[12], 8) != 0) return false;
  } else {
    if (std::memcmp(&a[0], &b[0], 4) != 0 || a[7] != b[7] || std::memcmp(&a[8], &b[8], 32) != 0) return false;
  }
  const uint8_t* ta = &a[sa.l3.l4];
  const uint8_t* tb = &b[sb.l3.l4];
  // ports, ack, offset; window; options (timestamps must match too)
  if (std::memcmp(ta, tb, 4) != 0 || std::memcmp(ta + 8, tb + 8, 5) != 0 || std::memcmp(ta + 14, tb + 14, 2) != 0)
    return false;
  return std::memcmp(ta + 20, tb + 20, sa.hlen - sa.l3.l4 - 20) == 0;
}

}  // namespace

size_t Coalescer::plan(std::span<const std::span<uint8_t>> pkts) {
  size_t n = std::min(pkts.size(), kMaxPackets);
  size_t items = 0;
  // Open groups that a later packet may still join (a short window is enough: flows in one
  // batch are few).
  constexpr size_t kOpen = 16;
  size_t open[kOpen];
  size_t openCount = 0;
  Seg firstSeg[kMaxPackets];
  for (size_t i = 0; i < n; ++i) {
    next_[i] = kEnd;
    Seg s;
    bool can = segmentOf(pkts[i], s);
    size_t joined = SIZE_MAX;
    if (can) {
      for (size_t k = 0; k < openCount; ++k) {
        WriteItem& it = items_[open[k]];
        const Seg& f = firstSeg[open[k]];
        auto head = pkts[it.first];
        if (!sameFlow(head, pkts[i], f, s)) continue;
        bool fits = s.seq == f.seq + it.payload && s.payload <= f.payload && it.count < kMaxSegments &&
                    f.hlen + it.payload + s.payload <= 65535;
        if (fits) {
          next_[it.last] = uint16_t(i);
          it.last = uint16_t(i);
          it.count++;
          it.payload += uint32_t(s.payload);
          joined = open[k];
          // A short segment or a push ends the group.
          if (s.payload < f.payload || (s.flags & kPsh)) open[k] = open[--openCount];
        } else {
          open[k] = open[--openCount];  // the flow moved on; later packets start afresh
        }
        break;
      }
    } else {
      // A packet of a flow that cannot join (FIN, SYN, ...) closes that flow's group so the
      // flow's order holds.
      Seg any;
      if (parseL3(pkts[i], any.l3) && any.l3.proto == kTcp) {
        for (size_t k = 0; k < openCount; ++k) {
          auto head = pkts[items_[open[k]].first];
          size_t l4 = firstSeg[open[k]].l3.l4;
          if (pkts[i].size() >= any.l3.l4 + 4 && any.l3.v6 == firstSeg[open[k]].l3.v6 &&
              std::memcmp(&head[l4], &pkts[i][any.l3.l4], 4) == 0) {
            open[k] = open[--openCount];
            break;
          }
        }
      }
    }
    if (joined != SIZE_MAX) continue;
    WriteItem& it = items_[items];
    it = WriteItem{};
    it.first = it.last = uint16_t(i);
    if (can) {
      it.payload = uint32_t(s.payload);
      firstSeg[items] = s;
      if (!(s.flags & kPsh)) {
        if (openCount == kOpen) open[0] = open[--openCount];
        open[openCount++] = items;
      }
    }
    ++items;
  }
  // Rewrite the leading headers of real groups for the kernel: total length, IPv4 header sum,
  // the pseudo-header seed in the TCP checksum, and the push flag of the last member.
  for (size_t k = 0; k < items; ++k) {
    WriteItem& it = items_[k];
    if (it.count < 2) continue;
    const Seg& f = firstSeg[k];
    uint8_t* p = pkts[it.first].data();
    size_t total = f.hlen + it.payload;
    uint8_t* t = p + f.l3.l4;
    if (pkts[it.last][f.l3.l4 + 13] & kPsh) t[13] |= kPsh;
    if (!f.l3.v6) {
      put16(p + 2, uint16_t(total));
      ipv4HeaderChecksum(p);
    } else {
      put16(p + 4, uint16_t(total - 40));
    }
    size_t tcpLen = total - f.l3.l4;
    t[16] = t[17] = 0;
    putSum(t + 16, checksumFold(pseudoHeaderSum({p, total}, kTcp, tcpLen)));
    it.hdr.flags = kVnetNeedsCsum;
    it.hdr.gsoType = f.l3.v6 ? kGsoTcpV6 : kGsoTcpV4;
    it.hdr.hdrLen = uint16_t(f.hlen);
    it.hdr.gsoSize = uint16_t(f.payload);
    it.hdr.csumStart = uint16_t(f.l3.l4);
    it.hdr.csumOffset = 16;
  }
  return items;
}

}  // namespace os::linux
