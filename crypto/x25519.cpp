// X25519 (RFC 7748): the Montgomery ladder over the field of fe25519.h.
#include "crypto/crypto.h"
#include "crypto/fe25519.h"

namespace crypto {

using namespace detail;

void clampScalar(uint8_t scalar[32]) {
  scalar[0] &= 248;
  scalar[31] &= 127;
  scalar[31] |= 64;
}

bool x25519(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]) {
  uint8_t k[32];
  std::memcpy(k, scalar, 32);
  clampScalar(k);
  const Fe x1 = feFromBytes(point);
  Fe x2 = feOne(), z2 = feZero(), x3 = x1, z3 = feOne();
  uint64_t swap = 0;
  for (int t = 254; t >= 0; --t) {
    uint64_t bit = (k[t >> 3] >> (t & 7)) & 1;
    swap ^= bit;
    feCswap(x2, x3, swap);
    feCswap(z2, z3, swap);
    swap = bit;
    Fe a = feAdd(x2, z2);
    Fe aa = feSq(a);
    Fe b = feSub(x2, z2);
    Fe bb = feSq(b);
    Fe e = feSub(aa, bb);
    Fe c = feAdd(x3, z3);
    Fe d = feSub(x3, z3);
    Fe da = feMul(d, a);
    Fe cb = feMul(c, b);
    x3 = feSq(feAdd(da, cb));
    z3 = feMul(x1, feSq(feSub(da, cb)));
    x2 = feMul(aa, bb);
    z2 = feMul(e, feAdd(aa, feMulSmall(e, 121665)));
  }
  feCswap(x2, x3, swap);
  feCswap(z2, z3, swap);
  Fe r = feMul(x2, feInvert(z2));
  feToBytes(out, r);
  wipe(k, sizeof k);
  wipe(&x2, sizeof x2);
  wipe(&z2, sizeof z2);
  wipe(&x3, sizeof x3);
  wipe(&z3, sizeof z3);
  wipe(&r, sizeof r);
  // An all-zero result means a low-order point; the check must not leak which byte differs.
  uint8_t any = 0;
  for (int i = 0; i < 32; ++i) any |= out[i];
  return any != 0;
}

void x25519Base(uint8_t publicKey[32], const uint8_t scalar[32]) {
  static const uint8_t base[32] = {9};
  x25519(publicKey, scalar, base);
}

}  // namespace crypto
