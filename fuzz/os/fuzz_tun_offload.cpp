// The TUN device's packet work on arbitrary input: what a peer sends through the tunnel reaches
// the coalescer, what the kernel hands over reaches the splitter. Neither may read or write out
// of bounds, and the coalescer must place every packet in exactly one item. Every path of the
// checksum must fold like the scalar one; the first byte picks the path the packet work runs on.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os/linux/tun_offload.h"

using namespace os::linux;

namespace {

const char* const kPaths[] = {"scalar", "avx2", "avx512"};

// The input from an offset of its second byte, onto an acc made of its first eight.
void compareChecksumPaths(const uint8_t* data, size_t size) {
  if (size < 8) return;
  uint64_t acc;
  std::memcpy(&acc, data, 8);
  size_t off = std::min<size_t>(data[1] & 63, size);
  detail::checksumForcePath("scalar");
  uint16_t want = checksumFold(checksumAdd(data + off, size - off, acc));
  for (const char* path : kPaths) {
    detail::checksumForcePath(path);
    if (checksumFold(checksumAdd(data + off, size - off, acc)) != want) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  compareChecksumPaths(data, size);
  if (size < sizeof(VnetHdr)) return 0;
  detail::checksumForcePath(kPaths[data[0] % 3]);
  // Splitting: the first bytes are the kernel's header, the rest one packet.
  VnetHdr h;
  std::memcpy(&h, data, sizeof h);
  std::vector<uint8_t> pkt(data + sizeof h, data + size);
  size_t n = gsoSegments(pkt, h);
  std::vector<uint8_t> out(2048);
  for (size_t i = 0; i < n && i < 64; ++i) gsoSegment(pkt, h, i, out);
  if (h.flags & kVnetNeedsCsum) completeChecksum(pkt, h);
  checksumsValid(pkt);

  // Coalescing: the input cut into packets by a length byte each.
  std::vector<std::vector<uint8_t>> pkts;
  for (size_t at = 0; at < size && pkts.size() < Coalescer::kMaxPackets;) {
    size_t len = size_t(data[at]) * 8 + 1;
    ++at;
    len = std::min(len, size - at);
    pkts.emplace_back(data + at, data + at + len);
    at += len;
  }
  std::vector<std::span<uint8_t>> spans(pkts.begin(), pkts.end());
  static Coalescer c;
  size_t items = c.plan(spans);
  std::vector<int> seen(pkts.size(), 0);
  for (size_t k = 0; k < items; ++k) {
    size_t count = 0;
    for (uint16_t p = c.item(k).first; p != Coalescer::kEnd; p = c.next(p)) {
      if (p >= pkts.size()) std::abort();
      ++seen[p];
      ++count;
    }
    if (count != c.item(k).count) std::abort();
  }
  for (int s : seen)
    if (s != 1) std::abort();
  return 0;
}
