#pragma once
// The packet work behind the TUN device's offloads, kept apart from the device so that it can be
// tested on synthetic packets: checksums, splitting the kernel's TCP super-packets into segments
// on read, and coalescing a batch's TCP segments into super-packets on write.
#include <cstddef>
#include <cstdint>
#include <span>

namespace os::linux {

// The kernel's header in front of each packet on a TUN device opened with IFF_VNET_HDR
// (host byte order).
struct VnetHdr {
  uint8_t flags = 0;
  uint8_t gsoType = 0;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;
};
static_assert(sizeof(VnetHdr) == 10);

constexpr uint8_t kVnetNeedsCsum = 1;
constexpr uint8_t kGsoNone = 0, kGsoTcpV4 = 1, kGsoTcpV6 = 4, kGsoEcn = 0x80;

// Ones-complement sum of the bytes in memory order (not folded, not inverted), added to acc.
// Only the fold of the result is defined: the unfolded value differs between the paths below.
uint64_t checksumAdd(const uint8_t* p, size_t n, uint64_t acc);
uint16_t checksumFold(uint64_t acc);

namespace detail {
// Which bulk sum checksumAdd runs: "avx512", "avx2" or "scalar" (short input always takes the
// scalar loop). Tests and benchmarks force each in turn: a path the machine lacks is not taken;
// nullptr restores the automatic choice.
const char* checksumPath();
void checksumForcePath(const char* name);
}  // namespace detail
// The TCP/UDP pseudo-header sum of an IPv4 or IPv6 packet (addresses, protocol, L4 length).
uint64_t pseudoHeaderSum(std::span<const uint8_t> ip, uint8_t proto, size_t l4Length);
// True when the IPv4 header checksum and the TCP or UDP checksum of the packet hold.
bool checksumsValid(std::span<const uint8_t> ip);

// Finishes a checksum the kernel left partial (csum_start/csum_offset of the header).
bool completeChecksum(std::span<uint8_t> pkt, const VnetHdr& h);

// The number of segments a TCP super-packet splits into; 0 when the packet or header is malformed.
size_t gsoSegments(std::span<const uint8_t> pkt, const VnetHdr& h);
// Writes segment `index` of the super-packet into out, with its own lengths, IPv4 id, sequence
// number, flags and full checksums. Returns its length, 0 if out is too small.
size_t gsoSegment(std::span<const uint8_t> pkt, const VnetHdr& h, size_t index, std::span<uint8_t> out);

// An item as a TUN device with IFF_VNET_HDR hands it over: the header, then one packet or one TCP
// super-packet. wholePackets says how many packets it cuts into (0 when it is malformed: too short,
// checksum offsets outside the packet, a super-packet that does not parse); cutWhole writes packet
// `index` into out with its checksums complete and returns its length (0 if out is too small or
// the item is malformed).
size_t wholePackets(std::span<const uint8_t> item);
size_t cutWhole(std::span<const uint8_t> item, size_t index, std::span<uint8_t> out);

// Groups a batch of packets (each span starts at its IP header) for writing. Packets of one TCP
// flow that continue each other become one item with a header that makes the kernel treat them as
// one received super-packet; every other packet is an item of its own. Items keep each flow's
// order. The first packet of a group has its headers rewritten in place.
struct WriteItem {
  VnetHdr hdr;            // all zero for a packet written as it is
  uint16_t first = 0;     // index of the packet whose headers lead
  uint16_t last = 0;
  uint16_t count = 1;     // packets in the item, chained through Coalescer::next
  uint32_t payload = 0;   // TCP payload bytes of the group so far
};

class Coalescer {
 public:
  static constexpr size_t kMaxPackets = 256;
  static constexpr size_t kMaxSegments = 64;
  static constexpr uint16_t kEnd = 0xffff;
  // Plans a batch of at most kMaxPackets packets; returns the number of items.
  size_t plan(std::span<const std::span<uint8_t>> pkts);
  const WriteItem& item(size_t i) const { return items_[i]; }
  // The packet after p in its item, or kEnd.
  uint16_t next(uint16_t p) const { return next_[p]; }
  // Length of the IP and TCP headers of a TCP packet (0 if it is none). In a group the members
  // after the first contribute only the bytes after hdr.hdrLen.
  static size_t headerLength(std::span<const uint8_t> pkt);

 private:
  WriteItem items_[kMaxPackets];
  uint16_t next_[kMaxPackets];
};

}  // namespace os::linux
