/*
 * Each field operation here takes and returns five loosely reduced limbs, so one residue can have
 * several representations. Multiplication, squaring and subtraction carry their results back to
 * about 51 bits a limb, while feAdd leaves its sums uncarried for the next operation to absorb.
 * Only feToBytes yields the unique value below p, so the zero, equality and sign tests all go
 * through it. Inversion and the square-root power share one chain of squarings.
 */
#pragma once
// Arithmetic modulo p = 2^255 - 19 in radix 2^51 (five limbs, 128-bit products), shared by
// X25519 and Ed25519. Constant time: no branch or index depends on a value.
#include <cstdint>

#include "crypto/internal.h"

namespace crypto::detail {

using u128 = unsigned __int128;
inline constexpr uint64_t kMask51 = (uint64_t(1) << 51) - 1;

// Limb i has weight 2^(51 * i); the 13 spare bits in each word hold carries that are not yet
// propagated.
struct Fe {
  uint64_t v[5];
};

inline Fe feZero() { return Fe{{0, 0, 0, 0, 0}}; }
inline Fe feOne() { return Fe{{1, 0, 0, 0, 0}}; }

// Limbs start at bits 0, 51, 102, 153 and 204, hence shifts such as 102 - 64 = 38. Values from p
// to 2^255 - 1 are accepted unreduced; decodeWith detects them by encoding again and comparing.
inline Fe feFromBytes(const uint8_t s[32]) {
  uint64_t a = load64le(s), b = load64le(s + 8), c = load64le(s + 16), d = load64le(s + 24);
  Fe h;
  h.v[0] = a & kMask51;
  h.v[1] = ((a >> 51) | (b << 13)) & kMask51;
  h.v[2] = ((b >> 38) | (c << 26)) & kMask51;
  h.v[3] = ((c >> 25) | (d << 39)) & kMask51;
  h.v[4] = (d >> 12) & kMask51;  // the top bit is ignored
  return h;
}

inline void feCarry(uint64_t t[5]) {
  t[1] += t[0] >> 51;
  t[0] &= kMask51;
  t[2] += t[1] >> 51;
  t[1] &= kMask51;
  t[3] += t[2] >> 51;
  t[2] &= kMask51;
  t[4] += t[3] >> 51;
  t[3] &= kMask51;
  // A carry out of limb 4 has weight 2^255, which is 19 mod p. It lands in limb 0 after that limb
  // was masked, so limb 0 may end slightly above 51 bits.
  t[0] += 19 * (t[4] >> 51);
  t[4] &= kMask51;
}

// The canonical 32-byte encoding (fully reduced below p).
inline void feToBytes(uint8_t s[32], const Fe& f) {
  uint64_t t[5] = {f.v[0], f.v[1], f.v[2], f.v[3], f.v[4]};
  // The second pass clears the excess the first may leave in limb 0. The value is then below
  // 2^255, so subtracting p once is enough.
  feCarry(t);
  feCarry(t);
  // q = 1 exactly when t >= p, found as the carry out of t + 19.
  uint64_t q = (t[0] + 19) >> 51;
  q = (t[1] + q) >> 51;
  q = (t[2] + q) >> 51;
  q = (t[3] + q) >> 51;
  q = (t[4] + q) >> 51;
  // Subtracting p is adding 19 and dropping bit 255, which the last mask does. For t = p, limb 0
  // becomes 2^51 and the carry ripples through, leaving zero.
  t[0] += 19 * q;
  t[1] += t[0] >> 51;
  t[0] &= kMask51;
  t[2] += t[1] >> 51;
  t[1] &= kMask51;
  t[3] += t[2] >> 51;
  t[2] &= kMask51;
  t[4] += t[3] >> 51;
  t[3] &= kMask51;
  t[4] &= kMask51;
  store64le(s, t[0] | (t[1] << 51));
  store64le(s + 8, (t[1] >> 13) | (t[2] << 38));
  store64le(s + 16, (t[2] >> 26) | (t[3] << 25));
  store64le(s + 24, (t[3] >> 39) | (t[4] << 12));
}

inline Fe feAdd(const Fe& a, const Fe& b) {
  Fe h;
  for (int i = 0; i < 5; ++i) h.v[i] = a.v[i] + b.v[i];
  return h;
}

// a - b + 4p keeps every limb positive for inputs below 2^53.
inline Fe feSub(const Fe& a, const Fe& b) {
  Fe h;
  // The constants are the limbs of 4p: 4 * (2^51 - 19) = 2^53 - 76 here, 2^53 - 4 in the others.
  // Without them a limb could wrap modulo 2^64.
  h.v[0] = (a.v[0] + 0x1fffffffffffb4) - b.v[0];
  h.v[1] = (a.v[1] + 0x1ffffffffffffc) - b.v[1];
  h.v[2] = (a.v[2] + 0x1ffffffffffffc) - b.v[2];
  h.v[3] = (a.v[3] + 0x1ffffffffffffc) - b.v[3];
  h.v[4] = (a.v[4] + 0x1ffffffffffffc) - b.v[4];
  feCarry(h.v);
  return h;
}

inline Fe feNeg(const Fe& a) { return feSub(feZero(), a); }

// Each sum must stay below 2^115, or the casts of the shifted carries lose bits.
inline Fe feReduceWide(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  Fe h;
  r1 += (uint64_t)(r0 >> 51);
  h.v[0] = (uint64_t)r0 & kMask51;
  r2 += (uint64_t)(r1 >> 51);
  h.v[1] = (uint64_t)r1 & kMask51;
  r3 += (uint64_t)(r2 >> 51);
  h.v[2] = (uint64_t)r2 & kMask51;
  r4 += (uint64_t)(r3 >> 51);
  h.v[3] = (uint64_t)r3 & kMask51;
  // The carry times 19 can exceed 64 bits, so it stays wide. Its remainder goes into limb 1, which
  // may end slightly above 2^51.
  u128 c = (r4 >> 51) * 19 + h.v[0];
  h.v[4] = (uint64_t)r4 & kMask51;
  h.v[0] = (uint64_t)c & kMask51;
  h.v[1] += (uint64_t)(c >> 51);
  return h;
}

[[gnu::always_inline]] inline Fe feMul(const Fe& f, const Fe& g) {
  const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const uint64_t g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
  // Products with i + j >= 5 wrap past 2^255 and take a factor 19: f1 * g4 has weight 2^(51 +
  // 204), so it joins r0. Input limbs below 2^54 keep every sum within feReduceWide's bound.
  const uint64_t g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4;
  u128 r0 = (u128)f0 * g0 + (u128)f1 * g4_19 + (u128)f2 * g3_19 + (u128)f3 * g2_19 + (u128)f4 * g1_19;
  u128 r1 = (u128)f0 * g1 + (u128)f1 * g0 + (u128)f2 * g4_19 + (u128)f3 * g3_19 + (u128)f4 * g2_19;
  u128 r2 = (u128)f0 * g2 + (u128)f1 * g1 + (u128)f2 * g0 + (u128)f3 * g4_19 + (u128)f4 * g3_19;
  u128 r3 = (u128)f0 * g3 + (u128)f1 * g2 + (u128)f2 * g1 + (u128)f3 * g0 + (u128)f4 * g4_19;
  u128 r4 = (u128)f0 * g4 + (u128)f1 * g3 + (u128)f2 * g2 + (u128)f3 * g1 + (u128)f4 * g0;
  return feReduceWide(r0, r1, r2, r3, r4);
}

[[gnu::always_inline]] inline Fe feSq(const Fe& f) {
  const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  // Equal cross products are computed once and doubled, so 15 multiplications replace 25.
  const uint64_t f0_2 = 2 * f0, f1_2 = 2 * f1, f3_19 = 19 * f3, f4_19 = 19 * f4;
  u128 r0 = (u128)f0 * f0 + (u128)f1_2 * f4_19 + (u128)(2 * f2) * f3_19;
  u128 r1 = (u128)f0_2 * f1 + (u128)(2 * f2) * f4_19 + (u128)f3 * f3_19;
  u128 r2 = (u128)f0_2 * f2 + (u128)f1 * f1 + (u128)(2 * f3) * f4_19;
  u128 r3 = (u128)f0_2 * f3 + (u128)f1_2 * f2 + (u128)f4 * f4_19;
  u128 r4 = (u128)f0_2 * f4 + (u128)f1_2 * f3 + (u128)f2 * f2;
  return feReduceWide(r0, r1, r2, r3, r4);
}

inline Fe feSqN(Fe f, int n) {
  while (n-- > 0) f = feSq(f);
  return f;
}

inline Fe feMulSmall(const Fe& f, uint64_t k) {
  u128 r0 = (u128)f.v[0] * k, r1 = (u128)f.v[1] * k, r2 = (u128)f.v[2] * k, r3 = (u128)f.v[3] * k,
       r4 = (u128)f.v[4] * k;
  return feReduceWide(r0, r1, r2, r3, r4);
}

// Swaps a and b when bit is 1, by masks.
inline void feCswap(Fe& a, Fe& b, uint64_t bit) {
  // The bit must be 0 or 1, giving a mask of all zeros or all ones; another value would mix the
  // two elements.
  uint64_t mask = 0 - bit;
  for (int i = 0; i < 5; ++i) {
    uint64_t x = (a.v[i] ^ b.v[i]) & mask;
    a.v[i] ^= x;
    b.v[i] ^= x;
  }
}

// z^(2^250 - 1) and z^11, the common start of inversion and of the square-root power.
inline void fePow250(const Fe& z, Fe& z250, Fe& z11) {
  Fe z2 = feSq(z);
  Fe z9 = feMul(feSqN(z2, 2), z);
  z11 = feMul(z9, z2);
  // Exponents add: 22 + 9 = 31. Each later step shifts a run of ones left by squaring and fills
  // the gap by multiplying.
  Fe z5_0 = feMul(feSq(z11), z9);             // 2^5 - 1
  Fe z10_0 = feMul(feSqN(z5_0, 5), z5_0);     // 2^10 - 1
  Fe z20_0 = feMul(feSqN(z10_0, 10), z10_0);  // 2^20 - 1
  Fe z40_0 = feMul(feSqN(z20_0, 20), z20_0);  // 2^40 - 1
  Fe z50_0 = feMul(feSqN(z40_0, 10), z10_0);  // 2^50 - 1
  Fe z100_0 = feMul(feSqN(z50_0, 50), z50_0);
  Fe z200_0 = feMul(feSqN(z100_0, 100), z100_0);
  z250 = feMul(feSqN(z200_0, 50), z50_0);  // 2^250 - 1
}

// z^(p - 2) = 1/z (0 for z = 0).
inline Fe feInvert(const Fe& z) {
  Fe z250, z11;
  fePow250(z, z250, z11);
  // (2^250 - 1) * 2^5 + 11 = 2^255 - 21.
  return feMul(feSqN(z250, 5), z11);  // 2^255 - 21
}

// z^((p - 5) / 8) = z^(2^252 - 3).
inline Fe fePow22523(const Fe& z) {
  Fe z250, z11;
  fePow250(z, z250, z11);
  // (2^250 - 1) * 4 + 1 = 2^252 - 3.
  return feMul(feSqN(z250, 2), z);
}

inline bool feIsZero(const Fe& f) {
  uint8_t s[32];
  // Limbs holding p or 4p also mean zero, so the test needs the canonical bytes.
  feToBytes(s, f);
  uint8_t d = 0;
  for (int i = 0; i < 32; ++i) d |= s[i];
  return d == 0;
}

inline bool feEqual(const Fe& a, const Fe& b) { return feIsZero(feSub(a, b)); }

// The sign is the parity of the canonical value; as p is odd, x and p - x differ in it for nonzero
// x.
inline int feIsNegative(const Fe& f) {
  uint8_t s[32];
  feToBytes(s, f);
  return s[0] & 1;
}

}  // namespace crypto::detail
