#pragma once
// Splits a fuzzer input into fields; missing bytes read as zero.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "crypto/chacha20_simd.h"

namespace fuzzing {

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::vector<uint8_t> take(size_t k) {
    std::vector<uint8_t> v(k, 0);
    size_t m = k < n ? k : n;
    if (m > 0) std::memcpy(v.data(), p, m);
    p += m;
    n -= m;
    return v;
  }
  std::vector<uint8_t> rest() { return take(n); }
};

inline void sodiumReady() {
  static bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

// The fuzzer also picks the ChaCha20 path, so every path meets every input shape.
inline void pickPath(uint8_t b) {
  static const char* names[4] = {"portable", "sse2", "avx2", "avx512"};
  crypto::detail::chacha20ForcePath(names[b % 4]);
}

// libsodium declares its pointers non-null even for empty buffers.
inline uint8_t* ptr(std::vector<uint8_t>& v) {
  static uint8_t dummy[1];
  return v.empty() ? dummy : v.data();
}
inline const uint8_t* ptr(const std::vector<uint8_t>& v) {
  static const uint8_t dummy[1] = {0};
  return v.empty() ? dummy : v.data();
}

inline void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace fuzzing
