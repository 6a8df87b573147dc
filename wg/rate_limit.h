#pragma once
// The responder's per-address budget for handshake work under load. A message whose MAC2 proves
// its sender owns the source address is still answered only within that address's token bucket,
// so that one address cannot keep the Curve25519 work busy. The key is the IP address alone
// (an IPv4-mapped IPv6 address is the IPv4 one); the port is free to the sender anyway.
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "os/udp.h"
#include "wg/constants.h"

namespace wg {

class HandshakeLimiter {
 public:
  static constexpr int kPerSecond = 20;
  static constexpr int kBurst = 5;
  static constexpr size_t kMaxEntries = 65536;

  explicit HandshakeLimiter(size_t maxEntries = kMaxEntries);

  // Takes one token from from's bucket; false when it is empty, or when the address is new and
  // the table is full. Sweeps idle addresses at most once a second. Takes its own lock, which
  // the one handshake thread never has to wait for.
  bool allow(const os::Endpoint& from, Nanos now);
  // Addresses tracked now.
  size_t size();

 private:
  using Key = std::array<uint8_t, 16>;
  struct Hash {
    uint64_t seed[2];
    size_t operator()(const Key& k) const;
  };
  struct Bucket {
    int64_t tokens;  // in nanoseconds of refill: one message costs kCost
    int64_t last;    // when tokens was last brought up to date
  };
  void sweep(int64_t now);

  std::mutex mu_;
  const size_t maxEntries_;
  std::unordered_map<Key, Bucket, Hash> table_;
  int64_t lastSweep_ = INT64_MIN / 2;
};

}  // namespace wg
