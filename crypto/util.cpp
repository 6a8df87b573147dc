// Constant-time comparison and wiping.
#include <cstring>

#include "crypto/crypto.h"

namespace crypto {

bool equalConstantTime(const uint8_t* a, const uint8_t* b, size_t n) {
  // volatile keeps the compiler from turning the loop into an early-exit memcmp.
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

void wipe(void* p, size_t n) {
  if (n == 0) return;
  std::memset(p, 0, n);
  // The barrier makes the stores observable, so they are not dropped as dead.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace crypto
