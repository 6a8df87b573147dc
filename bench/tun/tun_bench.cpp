// The TUN device's packet work: the checksum's bulk sum on each path, and the two callers that
// spend it on the data path (splitting a super-packet on read, checking a received segment before
// it joins a group on write). Each benchmark's label names the path it ran.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "os/linux/tun_offload.h"

namespace {

using namespace os::linux;

const char* const kPaths[] = {"scalar", "avx2", "avx512"};

// Forces path i for one benchmark; false (and the run skipped) when the machine lacks it.
bool usePath(benchmark::State& st, int64_t i) {
  detail::checksumForcePath(kPaths[i]);
  if (std::strcmp(detail::checksumPath(), kPaths[i]) != 0) {
    st.SkipWithError("path not available here");
    return false;
  }
  st.SetLabel(kPaths[i]);
  return true;
}

// A buffer whose byte `offset` sits at that distance from a 64-byte boundary.
struct Buffer {
  std::vector<uint8_t> store;
  uint8_t* p;
  Buffer(size_t n, size_t offset) : store(n + 128) {
    p = reinterpret_cast<uint8_t*>((uintptr_t(store.data()) + 63) & ~uintptr_t(63)) + offset;
    for (size_t i = 0; i < n; ++i) p[i] = uint8_t(i * 7 + 1);
  }
};

void BM_ChecksumAdd(benchmark::State& st) {
  if (!usePath(st, st.range(2))) return;
  size_t n = size_t(st.range(0));
  Buffer b(n, size_t(st.range(1)));
  uint64_t acc = 0;
  for (auto _ : st) {
    acc = checksumAdd(b.p, n, acc);
    benchmark::DoNotOptimize(acc);
  }
  st.SetBytesProcessed(int64_t(st.iterations() * n));
  detail::checksumForcePath(nullptr);
}
// Offset 20: a TCP header after an IPv4 header at a boundary.
BENCHMARK(BM_ChecksumAdd)->ArgNames({"bytes", "offset", "path"})->ArgsProduct({{40, 128, 1420, 1480, 65536}, {0, 20}, {0, 1, 2}});

void put16(uint8_t* p, size_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// A 64 KB IPv4 TCP super-packet with timestamps, as the kernel hands it over.
std::vector<uint8_t> superPacket(size_t payload) {
  std::vector<uint8_t> p(52 + payload);
  p[0] = 0x45;
  put16(&p[2], p.size());
  p[8] = 64;
  p[9] = 6;
  const uint8_t addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
  std::memcpy(&p[12], addrs, 8);
  put16(&p[20], 40000);
  put16(&p[22], 5201);
  p[32] = 8 << 4;  // 32-byte header
  p[33] = 0x18;    // ACK PSH
  put16(&p[34], 512);
  for (size_t i = 52; i < p.size(); ++i) p[i] = uint8_t(i * 13);
  return p;
}

void BM_SplitSuperPacket(benchmark::State& st) {
  if (!usePath(st, st.range(0))) return;
  auto pkt = superPacket(45 * 1448);
  VnetHdr h;
  h.flags = kVnetNeedsCsum;
  h.gsoType = kGsoTcpV4;
  h.hdrLen = 52;
  h.gsoSize = 1448;
  h.csumStart = 20;
  h.csumOffset = 16;
  std::vector<uint8_t> out(2048);
  size_t count = gsoSegments(pkt, h);
  for (auto _ : st) {
    for (size_t i = 0; i < count; ++i) benchmark::DoNotOptimize(gsoSegment(pkt, h, i, out));
  }
  st.SetBytesProcessed(int64_t(st.iterations() * pkt.size()));
  detail::checksumForcePath(nullptr);
}
BENCHMARK(BM_SplitSuperPacket)->ArgName("path")->DenseRange(0, 2);

void BM_ChecksumsValid(benchmark::State& st) {
  if (!usePath(st, st.range(0))) return;
  // One segment of a split super-packet: a 1500-byte packet with valid sums.
  auto pkt = superPacket(1448);
  VnetHdr h;
  h.gsoType = kGsoTcpV4;
  h.gsoSize = 1448;
  h.csumStart = 20;
  std::vector<uint8_t> seg(2048);
  seg.resize(gsoSegment(pkt, h, 0, seg));
  if (!checksumsValid(seg)) {
    st.SkipWithError("fixture checksum wrong");
    return;
  }
  for (auto _ : st) benchmark::DoNotOptimize(checksumsValid(seg));
  st.SetBytesProcessed(int64_t(st.iterations() * seg.size()));
  detail::checksumForcePath(nullptr);
}
BENCHMARK(BM_ChecksumsValid)->ArgName("path")->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
