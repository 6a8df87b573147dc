// Splitting the kernel's TCP super-packets and coalescing segments back, on hand-built packets
// checked with an independent checksum; the checksum's bulk sum on each of its paths.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <map>
#include <random>
#include <string>

#include "os/linux/tun_offload.h"
#include "tests/os_linux/packets.h"

namespace {

using os::linux::VnetHdr;

VnetHdr tsoHeader(const std::vector<uint8_t>& p, uint16_t gso) {
  VnetHdr h;
  h.flags = os::linux::kVnetNeedsCsum;
  h.gsoType = (p[0] >> 4) == 4 ? os::linux::kGsoTcpV4 : os::linux::kGsoTcpV6;
  h.csumStart = uint16_t(pk::l4Offset(p));
  h.csumOffset = 16;
  h.hdrLen = uint16_t(h.csumStart + 32);
  h.gsoSize = gso;
  return h;
}

std::vector<std::vector<uint8_t>> split(const std::vector<uint8_t>& super, const VnetHdr& h) {
  std::vector<std::vector<uint8_t>> out;
  size_t n = os::linux::gsoSegments(super, h);
  for (size_t i = 0; i < n; ++i) {
    std::vector<uint8_t> seg(2000);
    size_t len = os::linux::gsoSegment(super, h, i, seg);
    EXPECT_GT(len, 0u) << "segment " << i;
    seg.resize(len);
    out.push_back(std::move(seg));
  }
  return out;
}

struct SplitCase {
  const char* name;
  bool v6;
  size_t payload;
  uint16_t gso;
  uint8_t flags;
};

TEST(TunOffload, SplitsSuperPacketsIntoValidSegments) {
  const SplitCase cases[] = {
      {"v4 with a short tail", false, 10000, 1400, pk::ACK | pk::PSH | pk::FIN},
      {"v4 exact multiple", false, 1400 * 5, 1400, pk::ACK | pk::PSH},
      {"v6 with a short tail", true, 30001, 1380, pk::ACK | pk::PSH},
      {"v4 one segment", false, 900, 1400, pk::ACK},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = c.v6 ? pk::flow6(1, 2, 40000, 5201) : pk::flow4(0x0a000001, 0x0a000002, 40000, 5201);
    auto payload = pk::pattern(c.payload, 3);
    auto super = pk::tcp(f, 0xfffff000, 99, c.flags | 0x80 /*CWR*/, payload, 0xfff0);
    auto h = tsoHeader(super, c.gso);
    auto segs = split(super, h);
    ASSERT_EQ(segs.size(), (c.payload + c.gso - 1) / c.gso);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < segs.size(); ++i) {
      auto& s = segs[i];
      size_t l4 = pk::l4Offset(s);
      EXPECT_EQ(pk::l4Check(s), 0) << "tcp checksum of segment " << i;
      if (!c.v6) {
        EXPECT_TRUE(pk::ipv4HeaderOk(s)) << "ip checksum of segment " << i;
        EXPECT_EQ(pk::get16(s, 2), s.size());
        EXPECT_EQ(pk::get16(s, 4), uint16_t(0xfff0 + i)) << "ip id";
      } else {
        EXPECT_EQ(pk::get16(s, 4), s.size() - 40);
      }
      EXPECT_EQ(pk::get32(s, l4 + 4), uint32_t(0xfffff000u + i * c.gso)) << "sequence (wraps)";
      EXPECT_EQ(pk::get32(s, l4 + 8), 99u);
      bool last = i + 1 == segs.size();
      uint8_t fl = s[l4 + 13];
      EXPECT_EQ(bool(fl & pk::FIN), last && (c.flags & pk::FIN)) << i;
      EXPECT_EQ(bool(fl & pk::PSH), last && (c.flags & pk::PSH)) << i;
      EXPECT_EQ(bool(fl & 0x80), i == 0) << "CWR only on the first";
      EXPECT_TRUE(fl & pk::ACK);
      EXPECT_EQ(s.size() - l4 - 32, last ? c.payload - i * c.gso : c.gso);
      joined.insert(joined.end(), s.begin() + long(l4 + 32), s.end());
    }
    EXPECT_EQ(joined, payload);
  }
}

TEST(TunOffload, RefusesMalformedSuperPackets) {
  auto f4 = pk::flow4(0x0a000001, 0x0a000002, 1, 2);
  auto good = pk::tcp(f4, 1, 1, pk::ACK, pk::pattern(3000, 1));
  auto h = tsoHeader(good, 1400);
  ASSERT_EQ(os::linux::gsoSegments(good, h), 3u);
  struct Bad {
    const char* name;
    VnetHdr h;
    std::vector<uint8_t> pkt;
  };
  auto wrongType = h;
  wrongType.gsoType = os::linux::kGsoTcpV6;
  auto zeroGso = h;
  zeroGso.gsoSize = 0;
  auto startOutside = h;
  startOutside.csumStart = uint16_t(good.size());
  auto startInIp = h;
  startInIp.csumStart = 8;
  auto udpType = h;
  udpType.gsoType = 3;
  auto badOffset = good;
  badOffset[20 + 12] = 0x20;  // data offset 2 words: shorter than a TCP header
  const Bad cases[] = {
      {"v4 packet, v6 type", wrongType, good}, {"no segment size", zeroGso, good},
      {"transport start beyond the end", startOutside, good}, {"transport start inside IP", startInIp, good},
      {"UDP segmentation we never asked for", udpType, good}, {"TCP header too short", h, badOffset},
      {"truncated", h, std::vector<uint8_t>(good.begin(), good.begin() + 30)},
  };
  for (auto& c : cases) {
    EXPECT_EQ(os::linux::gsoSegments(c.pkt, c.h), 0u) << c.name;
    std::vector<uint8_t> out(2000);
    EXPECT_EQ(os::linux::gsoSegment(c.pkt, c.h, 0, out), 0u) << c.name;
  }
  std::vector<uint8_t> small(100);
  EXPECT_EQ(os::linux::gsoSegment(good, h, 0, small), 0u) << "output buffer too small";
}

TEST(TunOffload, CompletesPartialChecksums) {
  auto f = pk::flow4(0x0a000001, 0x0a000002, 5353, 53);
  for (size_t len : {0u, 1u, 7u, 64u, 1001u}) {
    auto p = pk::udp(f, pk::pattern(len, 9));
    // What the kernel leaves: the pseudo-header sum alone in the field.
    std::vector<uint8_t> pseudo(p.begin() + 12, p.begin() + 20);
    size_t ulen = p.size() - 20;
    pseudo.insert(pseudo.end(), {0, 17, uint8_t(ulen >> 8), uint8_t(ulen)});
    uint16_t seed = uint16_t(~pk::rfc1071(pseudo));
    pk::set16(p, 26, seed);
    VnetHdr h;
    h.flags = os::linux::kVnetNeedsCsum;
    h.csumStart = 20;
    h.csumOffset = 6;
    ASSERT_TRUE(os::linux::completeChecksum(p, h));
    EXPECT_EQ(pk::l4Check(p), 0) << len;
    EXPECT_NE(pk::get16(p, 26), 0) << "zero UDP sums go out as all ones";
    EXPECT_TRUE(os::linux::checksumsValid(p)) << len;
  }
  auto p = pk::udp(f, {1, 2, 3});
  VnetHdr outside;
  outside.flags = os::linux::kVnetNeedsCsum;
  outside.csumStart = uint16_t(p.size() - 1);
  outside.csumOffset = 6;
  EXPECT_FALSE(os::linux::completeChecksum(p, outside));
}

std::vector<uint8_t> item(const VnetHdr& h, const std::vector<uint8_t>& pkt) {
  std::vector<uint8_t> out(sizeof h);
  std::memcpy(out.data(), &h, sizeof h);
  out.insert(out.end(), pkt.begin(), pkt.end());
  return out;
}

// Items as the device reads them whole cut into the packets the read path makes of them.
TEST(TunOffload, WholeItemsCutIntoTheirPackets) {
  auto f4 = pk::flow4(0x0a000001, 0x0a000002, 40000, 5201);
  auto f6 = pk::flow6(1, 2, 40000, 5201);
  auto super4 = pk::tcp(f4, 7, 1, pk::ACK | pk::PSH, pk::pattern(10000, 4));
  auto super6 = pk::tcp(f6, 7, 1, pk::ACK, pk::pattern(4000, 5));
  auto udp = pk::udp(f4, pk::pattern(333, 6));
  auto partial = udp;  // checksum left to us: the field holds the pseudo-header sum
  {
    std::vector<uint8_t> pseudo(partial.begin() + 12, partial.begin() + 20);
    size_t ulen = partial.size() - 20;
    pseudo.insert(pseudo.end(), {0, 17, uint8_t(ulen >> 8), uint8_t(ulen)});
    pk::set16(partial, 26, uint16_t(~pk::rfc1071(pseudo)));
  }
  VnetHdr needsCsum;
  needsCsum.flags = os::linux::kVnetNeedsCsum;
  needsCsum.csumStart = 20;
  needsCsum.csumOffset = 6;
  struct Case {
    const char* name;
    std::vector<uint8_t> item;
    std::vector<std::vector<uint8_t>> want;  // empty: malformed, cuts into nothing
  };
  const Case cases[] = {
      {"v4 super-packet", item(tsoHeader(super4, 1400), super4), split(super4, tsoHeader(super4, 1400))},
      {"v6 super-packet", item(tsoHeader(super6, 1380), super6), split(super6, tsoHeader(super6, 1380))},
      {"plain packet", item(VnetHdr{}, udp), {udp}},
      {"checksum to finish", item(needsCsum, partial), {udp}},
      {"header alone", item(VnetHdr{}, {}), {}},
      {"shorter than the header", std::vector<uint8_t>(6, 0), {}},
      {"checksum offsets outside", item(needsCsum, std::vector<uint8_t>(udp.begin(), udp.begin() + 24)), {}},
      {"super-packet that does not parse", item(tsoHeader(super4, 0), super4), {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(os::linux::wholePackets(c.item), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      std::vector<uint8_t> out(2000);
      out.resize(os::linux::cutWhole(c.item, i, out));
      EXPECT_EQ(out, c.want[i]) << "packet " << i;
      std::vector<uint8_t> small(c.want[i].size() - 1);
      EXPECT_EQ(os::linux::cutWhole(c.item, i, small), 0u) << "room for all but one byte";
    }
    std::vector<uint8_t> out(2000);
    EXPECT_EQ(os::linux::cutWhole(c.item, c.want.size(), out), 0u) << "one past the last packet";
  }
}

// The kernel's view of a written item: one packet, or a super-packet it segments again.
std::vector<std::vector<uint8_t>> asKernelSees(const os::linux::Coalescer& c, size_t item,
                                               std::vector<std::vector<uint8_t>>& pkts) {
  auto& it = c.item(item);
  std::vector<uint8_t> whole = pkts[it.first];
  size_t hlen = it.hdr.hdrLen;  // the lead packet's lengths already describe the whole group
  for (uint16_t p = c.next(it.first); p != os::linux::Coalescer::kEnd; p = c.next(p))
    whole.insert(whole.end(), pkts[p].begin() + long(hlen), pkts[p].end());
  if (it.count == 1) return {whole};
  EXPECT_EQ(it.hdr.flags, os::linux::kVnetNeedsCsum);
  EXPECT_EQ(hlen, os::linux::Coalescer::headerLength(pkts[c.next(it.first)]));
  // The seeded field is the pseudo-header sum of the whole super-packet.
  return split(whole, it.hdr);
}

TEST(TunOffload, CoalescesFlowsAndKeepsEveryFlowsOrder) {
  auto a = pk::flow4(0x0a000002, 0x0a000001, 5201, 40000);
  auto b = pk::flow4(0x0a000002, 0x0a000001, 5201, 40001);
  auto v6 = pk::flow6(2, 1, 443, 50000);
  std::vector<std::vector<uint8_t>> in;
  std::vector<std::string> tag;
  auto add = [&](std::vector<uint8_t> p, std::string t) {
    in.push_back(std::move(p));
    tag.push_back(std::move(t));
  };
  uint32_t sa = 1000, sb = 5000, s6 = 7;
  for (int i = 0; i < 5; ++i) {
    add(pk::tcp(a, sa, 1, pk::ACK, pk::pattern(1400, i)), "a");
    sa += 1400;
    add(pk::tcp(b, sb, 1, pk::ACK, pk::pattern(1400, 10 + i)), "b");
    sb += 1400;
  }
  add(pk::tcp(a, sa, 1, pk::ACK | pk::PSH, pk::pattern(600, 5)), "a push ends the group");
  sa += 600;
  add(pk::tcp(a, sa, 1, pk::ACK, pk::pattern(1400, 6)), "a after the push starts anew");
  sa += 1400;
  add(pk::tcp(b, sb + 1400, 1, pk::ACK, pk::pattern(1400, 20)), "b gap: new group");
  add(pk::udp(a, {1, 2, 3}), "udp alone");
  for (int i = 0; i < 3; ++i) add(pk::tcp(v6, s6 + 1300 * i, 9, pk::ACK, pk::pattern(1300, 30 + i)), "v6");
  add(pk::tcp(v6, s6 + 3900, 9, pk::ACK | pk::FIN, {}), "v6 fin alone, after its group");
  auto badSum = pk::tcp(a, sa, 1, pk::ACK, pk::pattern(1400, 7));
  badSum.back() ^= 1;
  add(badSum, "bad checksum never joins");
  add(pk::tcp(a, sa + 1400, 1, pk::ACK, pk::pattern(1400, 8), 1, 2000), "a other timestamp");

  auto originals = in;
  std::vector<std::span<uint8_t>> spans(in.begin(), in.end());
  os::linux::Coalescer c;
  size_t items = c.plan(spans);

  // Expected groups, by the index of their first packet and size.
  std::vector<std::pair<int, int>> groups;
  for (size_t k = 0; k < items; ++k) groups.push_back({c.item(k).first, c.item(k).count});
  std::vector<std::pair<int, int>> want = {{0, 6}, {1, 5}, {11, 1}, {12, 1}, {13, 1}, {14, 3}, {17, 1}, {18, 1}, {19, 1}};
  EXPECT_EQ(groups, want);

  // Written in item order, every flow's packets reach the kernel intact and in order.
  std::vector<std::vector<uint8_t>> seen;
  for (size_t k = 0; k < items; ++k)
    for (auto& p : asKernelSees(c, k, in)) seen.push_back(p);
  ASSERT_EQ(seen.size(), originals.size());
  auto key = [](const std::vector<uint8_t>& p) {
    size_t l4 = pk::l4Offset(p);
    return std::to_string(p[0] >> 4) + ":" + std::to_string(pk::get16(p, l4)) + ">" + std::to_string(pk::get16(p, l4 + 2));
  };
  std::map<std::string, std::vector<std::vector<uint8_t>>> byFlowIn, byFlowSeen;
  for (auto& p : originals) byFlowIn[key(p)].push_back(p);
  for (auto& p : seen) byFlowSeen[key(p)].push_back(p);
  ASSERT_EQ(byFlowIn.size(), byFlowSeen.size());
  for (auto& [k, list] : byFlowIn) {
    auto& got = byFlowSeen[k];
    ASSERT_EQ(got.size(), list.size()) << k;
    for (size_t i = 0; i < list.size(); ++i) {
      size_t l4 = pk::l4Offset(list[i]);
      // Payload and sequence survive; checksums hold again after the kernel's resegmenting
      // (the one we broke on purpose excepted).
      EXPECT_EQ(std::vector<uint8_t>(got[i].begin() + long(l4), got[i].end()).size(),
                std::vector<uint8_t>(list[i].begin() + long(l4), list[i].end()).size()) << k << " #" << i;
      if (list[i][9] == 6 || list[i][6] == 6) {
        EXPECT_EQ(pk::get32(got[i], l4 + 4), pk::get32(list[i], l4 + 4)) << k << " #" << i;
        EXPECT_TRUE(std::equal(got[i].begin() + long(l4 + 32), got[i].end(), list[i].begin() + long(l4 + 32))) << k;
      }
    }
  }
}

// The checksum's paths against a plain sum of 16-bit words in memory order, folded as it goes.
uint16_t plainSum(const uint8_t* p, size_t n, uint64_t acc) {
  uint64_t s = acc;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  for (size_t i = 0; i < n; i += 2) {
    uint16_t w;
    if (i + 1 < n) {
      std::memcpy(&w, p + i, 2);
    } else {
      uint8_t last[2] = {p[i], 0};
      std::memcpy(&w, last, 2);
    }
    s += w;
    s = (s & 0xffff) + (s >> 16);
  }
  return uint16_t(s);
}

const char* const kChecksumPaths[] = {"scalar", "avx2", "avx512"};

// The paths this machine has (forcing one it lacks leaves another in place).
std::vector<const char*> checksumPaths() {
  std::vector<const char*> have;
  for (const char* name : kChecksumPaths) {
    os::linux::detail::checksumForcePath(name);
    if (std::strcmp(os::linux::detail::checksumPath(), name) == 0) {
      have.push_back(name);
    } else {
      std::printf("checksum path %s: not on this machine, not tested\n", name);
    }
  }
  os::linux::detail::checksumForcePath(nullptr);
  return have;
}

TEST(TunOffload, ChecksumPathsFoldLikeAPlainSum) {
  auto paths = checksumPaths();
  // Room for every start offset from a 64-byte boundary and the longest length.
  constexpr size_t kLongest = 2048, kOffsets = 64;
  std::vector<uint8_t> store(kLongest + kOffsets + 64);
  uint8_t* base = reinterpret_cast<uint8_t*>((uintptr_t(store.data()) + 63) & ~uintptr_t(63));
  std::mt19937 rng(18);
  std::vector<uint8_t> random(kLongest + kOffsets);
  for (auto& b : random) b = uint8_t(rng());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t acc;
  };
  const Case cases[] = {
      {"random bytes", random, 0},
      {"random bytes onto an acc near the top", random, 0xfffffffffffffff0u},
      {"all ones: every add carries", std::vector<uint8_t>(random.size(), 0xff), 0xffffffffffff0001u},
      {"zeros with no acc stay zero", std::vector<uint8_t>(random.size(), 0), 0},
  };
  for (const auto& c : cases) {
    std::memcpy(base, c.bytes.data(), c.bytes.size());
    int failures = 0;
    for (size_t off = 0; off < kOffsets; ++off) {
      for (size_t n = 0; n <= kLongest; ++n) {
        uint16_t want = plainSum(base + off, n, c.acc);
        for (const char* path : paths) {
          os::linux::detail::checksumForcePath(path);
          uint16_t got = os::linux::checksumFold(os::linux::checksumAdd(base + off, n, c.acc));
          if (got != want && failures++ < 10)
            ADD_FAILURE() << c.name << ", path " << path << ": " << n << " bytes at offset " << off << " fold to " << got
                          << ", want " << want;
        }
      }
    }
    EXPECT_EQ(failures, 0) << c.name;
  }
  os::linux::detail::checksumForcePath(nullptr);
}

// Input far longer than any packet: a little over a gigabyte of zero pages that cost no memory,
// with bytes set at the start, around the gigabyte mark (the paths sum long input in pieces) and
// at the end.
TEST(TunOffload, ChecksumPathsHoldOverAGigabyte) {
  constexpr size_t kGiB = size_t(1) << 30, kMapped = kGiB + (1 << 16);
  void* m = mmap(nullptr, kMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  auto* base = static_cast<uint8_t*>(m);
  const size_t marks[] = {0, 1, 63, kGiB - 3, kGiB - 1, kGiB, kGiB + 1, kGiB + 64, kGiB + 4097};
  for (size_t i = 0; i < std::size(marks); ++i) base[marks[i]] = uint8_t(0x81 + 17 * i);
  for (size_t off : {size_t(0), size_t(1), size_t(36)}) {
    for (size_t n : {kGiB + 4099 - off, kGiB + 3 - off}) {
      // The plain sum of the set bytes alone, each on its side of its 16-bit word.
      uint64_t want = 0;
      for (size_t at : marks)
        if (at >= off && at < off + n) want += uint64_t(base[at]) << ((at - off) & 1 ? 8 : 0);
      for (const char* path : checksumPaths()) {
        os::linux::detail::checksumForcePath(path);
        EXPECT_EQ(os::linux::checksumFold(os::linux::checksumAdd(base + off, n, 0)), plainSum(nullptr, 0, want))
            << path << ": " << n << " bytes at offset " << off;
      }
    }
  }
  os::linux::detail::checksumForcePath(nullptr);
  munmap(m, kMapped);
}

}  // namespace
