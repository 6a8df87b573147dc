// The X25519 ladder on the radix-2^64 field of fe64.h, and the choice between it and the
// radix-2^51 ladder in x25519.cpp.
#include <cpuid.h>

#include <atomic>
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/fe64.h"
#include "crypto/x25519_path.h"

namespace crypto::detail {

namespace {

std::atomic<int> forced{-1};  // -1 automatic, 0 radix51, 1 adx

}  // namespace

bool adxUsable() {
  static const bool have = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const unsigned bmi2 = 1u << 8, adx = 1u << 19;
    return (b & bmi2) != 0 && (b & adx) != 0;
  }();
  return have;
}

bool x25519OnAdx() {
  int f = forced.load(std::memory_order_relaxed);
  return f < 0 ? adxUsable() : f == 1;
}

const char* x25519Path() { return x25519OnAdx() ? "adx" : "radix51"; }

void x25519ForcePath(const char* name) {
  if (name == nullptr) {
    forced.store(-1);
  } else if (std::strcmp(name, "radix51") == 0) {
    forced.store(0);
  } else if (std::strcmp(name, "adx") == 0) {
    forced.store(adxUsable() ? 1 : 0);
  }
}

void x25519LadderAdx(uint8_t out[32], const uint8_t k[32], const uint8_t point[32]) {
  const Fe64 x1 = fe64FromBytes(point);
  Fe64 x2{{1, 0, 0, 0}}, z2{{0, 0, 0, 0}}, x3 = x1, z3{{1, 0, 0, 0}};
  uint64_t swap = 0;
  for (int t = 254; t >= 0; --t) {
    uint64_t bit = (k[t >> 3] >> (t & 7)) & 1;
    swap ^= bit;
    fe64Cswap(x2, x3, swap);
    fe64Cswap(z2, z3, swap);
    swap = bit;
    Fe64 a = fe64Add(x2, z2);
    Fe64 b = fe64Sub(x2, z2);
    Fe64 c = fe64Add(x3, z3);
    Fe64 d = fe64Sub(x3, z3);
    Fe64 aa = fe64Sq(a);
    Fe64 bb = fe64Sq(b);
    Fe64 da = fe64Mul(d, a);
    Fe64 cb = fe64Mul(c, b);
    Fe64 e = fe64Sub(aa, bb);
    x3 = fe64Sq(fe64Add(da, cb));
    z3 = fe64Mul(x1, fe64Sq(fe64Sub(da, cb)));
    x2 = fe64Mul(aa, bb);
    z2 = fe64Mul(e, fe64MulSmallAdd(e, 121665, aa));
  }
  fe64Cswap(x2, x3, swap);
  fe64Cswap(z2, z3, swap);
  Fe64 r = fe64Mul(x2, fe64Invert(z2));
  fe64ToBytes(out, r);
  wipe(&x2, sizeof x2);
  wipe(&z2, sizeof z2);
  wipe(&x3, sizeof x3);
  wipe(&z3, sizeof z3);
  wipe(&r, sizeof r);
}

}  // namespace crypto::detail
