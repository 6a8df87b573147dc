#include "client/filter/nat.h"

#include <bit>
#include <cstring>

#include "base/ipaddr.h"
#include "crypto/crypto.h"

namespace client {
namespace {

constexpr uint32_t poolBase = 0xAC1C0000;  // 172.28.0.0, slot 0
constexpr size_t poolSlots = 1u << 17;

// One's-complement sum of bytes as they lie in memory, read as native 16-bit words. The sum is
// the same whatever the byte order, up to one swap at the end (see finish).
inline uint64_t addBytes(uint64_t acc, const uint8_t* p, size_t n) {
  while (n >= 32) {
    uint32_t w[8];
    std::memcpy(w, p, 32);
    acc += uint64_t(w[0]) + w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + w[7];
    p += 32;
    n -= 32;
  }
  while (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    n -= 2;
  }
  if (n) {
    // An odd last byte is the high byte of a word whose low byte is 0.
    uint8_t pad[2] = {p[0], 0};
    uint16_t w;
    std::memcpy(&w, pad, 2);
    acc += w;
  }
  return acc;
}

// Folds the carries, complements, and gives the checksum as a number (big-endian on the wire).
inline uint16_t finish(uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  uint16_t v = uint16_t(~acc);
  if constexpr (std::endian::native == std::endian::little) v = uint16_t(v << 8 | v >> 8);
  return v;
}

inline void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

uint32_t randomStart() {
  uint8_t b[4];
  if (!crypto::randomBytes(b)) return poolFirst;
  uint32_t r = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  return poolFirst + r % (poolLast - poolFirst);
}

}  // namespace

// pool -> real as a flat array indexed by slot, real -> pool as an open-addressing hash with
// linear probing (entries real<<32 | pool; 0 is empty, a pool address is never 0).
struct AddressPool::Tables {
  std::vector<uint32_t> realBySlot = std::vector<uint32_t>(poolSlots);
  std::vector<uint64_t> used = std::vector<uint64_t>(poolSlots / 64);
  std::vector<uint64_t> slots = std::vector<uint64_t>(1024);
  size_t count = 0;
  int shift = 32 - 10;

  size_t home(uint32_t key) const { return uint32_t(key * 2654435769u) >> shift; }
  bool isUsed(size_t s) const { return used[s / 64] >> (s % 64) & 1; }

  bool find(uint32_t key, uint32_t& value) const {
    size_t mask = slots.size() - 1;
    for (size_t i = home(key);; i = (i + 1) & mask) {
      uint64_t e = slots[i];
      if (!e) return false;
      if (uint32_t(e >> 32) == key) {
        value = uint32_t(e);
        return true;
      }
    }
  }
  void place(uint64_t e) {
    size_t mask = slots.size() - 1;
    size_t i = home(uint32_t(e >> 32));
    while (slots[i]) i = (i + 1) & mask;
    slots[i] = e;
  }
  void insert(uint32_t key, uint32_t value) {
    if ((count + 1) * 2 > slots.size()) {
      std::vector<uint64_t> old(slots.size() * 2);
      old.swap(slots);
      --shift;
      for (uint64_t e : old)
        if (e) place(e);
    }
    place(uint64_t(key) << 32 | value);
    ++count;
  }
  void erase(uint32_t key) {
    size_t mask = slots.size() - 1;
    size_t i = home(key);
    for (;; i = (i + 1) & mask) {
      if (!slots[i]) return;
      if (uint32_t(slots[i] >> 32) == key) break;
    }
    // Backward shift: pull later members of the probe run into the hole where they may stand.
    for (size_t j = (i + 1) & mask; slots[j]; j = (j + 1) & mask) {
      size_t k = home(uint32_t(slots[j] >> 32));
      bool between = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (!between) {
        slots[i] = slots[j];
        i = j;
      }
    }
    slots[i] = 0;
    --count;
  }
};

AddressPool::AddressPool(uint32_t next) : next_(next < poolFirst || next > poolLast ? poolFirst : next) {}
AddressPool::~AddressPool() = default;

uint32_t AddressPool::assign(uint32_t real) {
  std::lock_guard<std::mutex> g(mu_);
  if (!t_) t_ = std::make_unique<Tables>();
  uint32_t d;
  if (t_->find(real, d)) return d;
  d = next_;
  next_ = next_ == poolLast ? poolFirst : next_ + 1;
  size_t s = d - poolBase;
  if (t_->isUsed(s)) t_->erase(t_->realBySlot[s]);  // the ring came round: the oldest gives way
  t_->used[s / 64] |= uint64_t(1) << (s % 64);
  t_->realBySlot[s] = real;
  t_->insert(real, d);
  return d;
}

bool AddressPool::realOf(uint32_t poolAddr, uint32_t& real) const {
  if (!inPool(poolAddr)) return false;
  std::lock_guard<std::mutex> g(mu_);
  size_t s = poolAddr - poolBase;
  if (!t_ || !t_->isUsed(s)) return false;
  real = t_->realBySlot[s];
  return true;
}

bool AddressPool::poolOf(uint32_t real, uint32_t& poolAddr) const {
  std::lock_guard<std::mutex> g(mu_);
  return t_ && t_->find(real, poolAddr);
}

uint32_t AddressPool::next() const {
  std::lock_guard<std::mutex> g(mu_);
  return next_;
}

size_t AddressPool::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return t_ ? t_->count : 0;
}

bool AddressPool::consistent() const {
  std::lock_guard<std::mutex> g(mu_);
  if (!t_) return true;
  size_t used = 0;
  for (size_t s = 0; s < poolSlots; ++s) {
    if (!t_->isUsed(s)) continue;
    if (s == 0 || s == poolSlots - 1) return false;  // 172.28.0.0 and 172.29.255.255 are never handed out
    ++used;
    uint32_t back;
    if (!t_->find(t_->realBySlot[s], back) || back != poolBase + s) return false;
  }
  size_t entries = 0;
  for (uint64_t e : t_->slots) {
    if (!e) continue;
    ++entries;
    size_t s = uint32_t(e) - poolBase;
    if (!inPool(uint32_t(e)) || !t_->isUsed(s) || t_->realBySlot[s] != uint32_t(e >> 32)) return false;
  }
  return used == entries && entries == t_->count;
}

AddressPool& processPool() {
  static AddressPool* pool = new AddressPool(randomStart());  // never destroyed: tasks may outlive main
  return *pool;
}

bool usableIPv4(std::string_view address) {
  auto a = base::parseIPv4Any(address);
  return a && usableIPv4(*a);
}

bool usableIPv4(uint32_t v) {
  if (v == 0) return false;
  if ((v >> 24) == 127) return false;
  if ((v >> 24) == 10 || (v & 0xFFF00000) == 0xAC100000 || (v & 0xFFFF0000) == 0xC0A80000) return false;
  if ((v & 0xFFFFFF00) == 0x08067000 || (v & 0xFFFFFF00) == 0x082F4500) return false;
  return true;
}

std::string assignFake(std::string_view real, AddressPool& pool) {
  auto a = base::parseIPv4Any(real);
  if (!a) return std::string(real);
  return base::ipv4Text(pool.assign(*a));
}

void rewriteOutbound(std::span<uint8_t> p, AddressPool& pool) {
  if (p.size() < 20 || (p[0] & 0xF0) != 0x40) return;
  uint32_t dst = base::ipv4Of(&p[16]), real;
  if (!inPool(dst) || !pool.realOf(dst, real)) return;  // only pool addresses can be in the table
  uint8_t a[4];
  base::putIPv4(a, real);
  rewriteAddr(p, Which::Destination, a);
}

void rewriteInbound(std::span<uint8_t> p, AddressPool& pool) {
  if (p.size() < 20 || (p[0] & 0xF0) != 0x40) return;
  uint32_t src = base::ipv4Of(&p[12]), fake;
  if (!pool.poolOf(src, fake)) return;
  uint8_t a[4];
  base::putIPv4(a, fake);
  rewriteAddr(p, Which::Source, a);
}

void rewriteAddr(std::span<uint8_t> p, Which which, const uint8_t addr[4]) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return;
  size_t h = size_t(p[0] & 0x0F) * 4;
  if (h < 20 || p.size() < h) return;
  size_t t = get16(&p[2]);
  if (t < h) {
    if (p.size() > 65535) return;
    t = p.size();
    put16(&p[2], uint16_t(t));
  } else if (t > p.size()) {
    t = p.size();
    put16(&p[2], uint16_t(t));
  }
  std::memcpy(&p[which == Which::Source ? 12 : 16], addr, 4);
  p[10] = p[11] = 0;
  put16(&p[10], ipv4HeaderChecksum(p.first(h)));
  if (get16(&p[6]) & 0x3FFF) return;  // fragments keep their transport checksum
  uint8_t proto = p[9];
  if (proto == 6 && t >= h + 18) {
    p[h + 16] = p[h + 17] = 0;
    put16(&p[h + 16], transportChecksum(&p[12], &p[16], 6, p.subspan(h, t - h)));
  } else if (proto == 17 && t >= h + 8) {
    p[h + 6] = p[h + 7] = 0;
    uint16_t c = transportChecksum(&p[12], &p[16], 17, p.subspan(h, t - h));
    put16(&p[h + 6], c ? c : 0xFFFF);
  }
}

uint16_t ipv4HeaderChecksum(std::span<const uint8_t> header) { return finish(addBytes(0, header.data(), header.size())); }

uint16_t transportChecksum(const uint8_t src[4], const uint8_t dst[4], uint8_t protocol,
                           std::span<const uint8_t> segment) {
  size_t n = segment.size();
  uint8_t pseudo[12];
  std::memcpy(pseudo, src, 4);
  std::memcpy(pseudo + 4, dst, 4);
  pseudo[8] = 0;
  pseudo[9] = protocol;
  // The length word; a segment over 64 KiB folds the same way (2^16 = 1 in this sum).
  pseudo[10] = uint8_t(n >> 8);
  pseudo[11] = uint8_t(n);
  uint64_t acc = addBytes(0, pseudo, 12);
  if (n >> 16) {
    uint8_t hi[2] = {uint8_t(n >> 24), uint8_t(n >> 16)};
    acc = addBytes(acc, hi, 2);
  }
  return finish(addBytes(acc, segment.data(), n));
}

uint16_t icmpv6Checksum(const uint8_t src[16], const uint8_t dst[16], std::span<const uint8_t> message) {
  uint32_t n = uint32_t(message.size());
  uint8_t pseudo[40] = {};
  std::memcpy(pseudo, src, 16);
  std::memcpy(pseudo + 16, dst, 16);
  pseudo[32] = uint8_t(n >> 24);
  pseudo[33] = uint8_t(n >> 16);
  pseudo[34] = uint8_t(n >> 8);
  pseudo[35] = uint8_t(n);
  pseudo[39] = 58;
  return finish(addBytes(addBytes(0, pseudo, 40), message.data(), message.size()));
}

std::vector<uint8_t> ipv6Unreachable(std::span<const uint8_t> p) {
  static const uint8_t zero[16] = {};
  if (p.size() < 40 || (p[0] >> 4) != 6 || p[6] == 58) return {};
  if (p[24] == 0xFE || p[24] == 0xFF || p[8] == 0xFF || std::memcmp(&p[8], zero, 16) == 0) return {};
  size_t q = p.size() < 48 ? p.size() : 48;
  std::vector<uint8_t> out(48 + q);
  out[0] = 0x60;
  put16(&out[4], uint16_t(q + 8));
  out[6] = 58;
  out[7] = 64;
  std::memcpy(&out[8], refusalSource, 16);
  std::memcpy(&out[24], &p[8], 16);
  out[40] = 1;
  out[41] = 0;
  std::memcpy(&out[48], p.data(), q);
  put16(&out[42], icmpv6Checksum(&out[8], &out[24], std::span<const uint8_t>(out).subspan(40)));
  return out;
}

}  // namespace client
