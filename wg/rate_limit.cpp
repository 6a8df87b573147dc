#include "wg/rate_limit.h"

#include <algorithm>
#include <cstring>

#include "crypto/crypto.h"

namespace wg {
namespace {

constexpr int64_t kCost = 1'000'000'000 / HandshakeLimiter::kPerSecond;
constexpr int64_t kCapacity = kCost * HandshakeLimiter::kBurst;
// An address idle this long has a full bucket again, the same as no entry at all.
constexpr int64_t kIdle = 1'000'000'000;

uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

// Seeded so that senders cannot pick addresses that pile into one slot.
size_t HandshakeLimiter::Hash::operator()(const Key& k) const {
  uint64_t a, b;
  std::memcpy(&a, k.data(), 8);
  std::memcpy(&b, k.data() + 8, 8);
  return static_cast<size_t>(mix(mix(a ^ seed[0]) ^ b ^ seed[1]));
}

HandshakeLimiter::HandshakeLimiter(size_t maxEntries) : maxEntries_(maxEntries), table_(0, [] {
  Hash h{};
  crypto::randomBytes({reinterpret_cast<uint8_t*>(h.seed), sizeof h.seed});
  return h;
}()) {}

bool HandshakeLimiter::allow(const os::Endpoint& from, Nanos at) {
  // IPv4 as ::ffff:a.b.c.d, the form a dual-stack socket reports it in.
  Key key{};
  if (from.v6) {
    std::memcpy(key.data(), from.addr, 16);
  } else {
    key[10] = key[11] = 0xff;
    std::memcpy(key.data() + 12, from.addr, 4);
  }
  int64_t now = at.count();
  std::lock_guard lk(mu_);
  if (now - lastSweep_ >= kIdle) sweep(now);
  auto it = table_.find(key);
  if (it == table_.end()) {
    if (table_.size() >= maxEntries_) return false;
    table_.emplace(key, Bucket{kCapacity - kCost, now});
    return true;
  }
  Bucket& b = it->second;
  b.tokens = std::min(kCapacity, b.tokens + std::max<int64_t>(0, now - b.last));
  b.last = std::max(b.last, now);
  if (b.tokens < kCost) return false;
  b.tokens -= kCost;
  return true;
}

size_t HandshakeLimiter::size() {
  std::lock_guard lk(mu_);
  return table_.size();
}

void HandshakeLimiter::sweep(int64_t now) {
  lastSweep_ = now;
  std::erase_if(table_, [&](const auto& e) { return now - e.second.last > kIdle; });
  // A flood that has passed leaves no bucket array behind.
  if (table_.empty() && table_.bucket_count() > 64) decltype(table_)(0, table_.hash_function()).swap(table_);
}

}  // namespace wg
