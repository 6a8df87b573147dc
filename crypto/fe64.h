#pragma once
// Arithmetic modulo p = 2^255 - 19 in radix 2^64 (four limbs) with BMI2 mulx and the two ADX
// carry chains, for the X25519 ladder on processors that have both (x25519Path() says which).
// Values are kept below 2^256, not below p: 2^256 = 38 (mod p) folds every carry out of the top
// limb back in, and only fe64ToBytes reduces fully. Constant time: no branch or index depends
// on a value. Callers check adxUsable() first; the instructions fault on processors without them.
#include <cstdint>

#include "crypto/internal.h"

namespace crypto::detail {

struct Fe64 {
  uint64_t v[4];
};

// The low 255 bits of s (the top bit is ignored, as X25519 wants); values in [p, 2^255) stay
// as they are and act as their residue.
inline Fe64 fe64FromBytes(const uint8_t s[32]) {
  return Fe64{{load64le(s), load64le(s + 8), load64le(s + 16), load64le(s + 24) & 0x7fffffffffffffffULL}};
}

// The canonical encoding: fully reduced below p.
inline void fe64ToBytes(uint8_t s[32], const Fe64& f) {
  using u128 = unsigned __int128;
  // Fold bit 255 back in as 19: the value is then below 2^255 + 19.
  uint64_t top = f.v[3] >> 63;
  u128 c = (u128)f.v[0] + 19 * top;
  uint64_t t0 = (uint64_t)c;
  c = (u128)f.v[1] + (uint64_t)(c >> 64);
  uint64_t t1 = (uint64_t)c;
  c = (u128)f.v[2] + (uint64_t)(c >> 64);
  uint64_t t2 = (uint64_t)c;
  uint64_t t3 = (f.v[3] & 0x7fffffffffffffffULL) + (uint64_t)(c >> 64);
  // t >= p exactly when t + 19 reaches 2^255; then t - p = t + 19 - 2^255.
  c = (u128)t0 + 19;
  uint64_t u0 = (uint64_t)c;
  c = (u128)t1 + (uint64_t)(c >> 64);
  uint64_t u1 = (uint64_t)c;
  c = (u128)t2 + (uint64_t)(c >> 64);
  uint64_t u2 = (uint64_t)c;
  uint64_t u3 = t3 + (uint64_t)(c >> 64);
  uint64_t m = 0 - (u3 >> 63);
  u3 &= 0x7fffffffffffffffULL;
  store64le(s, (u0 & m) | (t0 & ~m));
  store64le(s + 8, (u1 & m) | (t1 & ~m));
  store64le(s + 16, (u2 & m) | (t2 & ~m));
  store64le(s + 24, (u3 & m) | (t3 & ~m));
}

// The top limb's carry out of a 256-bit sum in t0..t3 goes back in as 38; a second carry can
// only come when the value was within 38 of 2^256, so it leaves limb 0 below 76 and stops there.
#define KV_FE64_FOLD_CARRY(c)   \
  "sbbq %[" c "], %[" c "]\n\t" \
  "andq $38, %[" c "]\n\t"      \
  "addq %[" c "], %[t0]\n\t"    \
  "adcq $0, %[t1]\n\t"          \
  "adcq $0, %[t2]\n\t"          \
  "adcq $0, %[t3]\n\t"          \
  "sbbq %[" c "], %[" c "]\n\t" \
  "andq $38, %[" c "]\n\t"      \
  "addq %[" c "], %[t0]\n\t"

inline Fe64 fe64Add(const Fe64& a, const Fe64& b) {
  uint64_t t0 = a.v[0], t1 = a.v[1], t2 = a.v[2], t3 = a.v[3], c;
  asm("addq %[b0], %[t0]\n\t"
      "adcq %[b1], %[t1]\n\t"
      "adcq %[b2], %[t2]\n\t"
      "adcq %[b3], %[t3]\n\t" KV_FE64_FOLD_CARRY("c")
      : [t0] "+&r"(t0), [t1] "+&r"(t1), [t2] "+&r"(t2), [t3] "+&r"(t3), [c] "=&r"(c)
      : [b0] "m"(b.v[0]), [b1] "m"(b.v[1]), [b2] "m"(b.v[2]), [b3] "m"(b.v[3])
      : "cc");
  return Fe64{{t0, t1, t2, t3}};
}

// a - b: a borrow out of the top limb means 2^256 too much, taken back as 38; a second borrow
// only when the difference was below 38, which leaves limb 0 at 2^64 - 38 or more.
inline Fe64 fe64Sub(const Fe64& a, const Fe64& b) {
  uint64_t t0 = a.v[0], t1 = a.v[1], t2 = a.v[2], t3 = a.v[3], c;
  asm("subq %[b0], %[t0]\n\t"
      "sbbq %[b1], %[t1]\n\t"
      "sbbq %[b2], %[t2]\n\t"
      "sbbq %[b3], %[t3]\n\t"
      "sbbq %[c], %[c]\n\t"
      "andq $38, %[c]\n\t"
      "subq %[c], %[t0]\n\t"
      "sbbq $0, %[t1]\n\t"
      "sbbq $0, %[t2]\n\t"
      "sbbq $0, %[t3]\n\t"
      "sbbq %[c], %[c]\n\t"
      "andq $38, %[c]\n\t"
      "subq %[c], %[t0]\n\t"
      : [t0] "+&r"(t0), [t1] "+&r"(t1), [t2] "+&r"(t2), [t3] "+&r"(t3), [c] "=&r"(c)
      : [b0] "m"(b.v[0]), [b1] "m"(b.v[1]), [b2] "m"(b.v[2]), [b3] "m"(b.v[3])
      : "cc");
  return Fe64{{t0, t1, t2, t3}};
}

// The heavy operations read their inputs as one memory operand per limb where the compiler
// optimises; an unoptimised build would spend a register on each such operand's address and
// run out, so there they take the inputs through pointers (and clobber memory) instead.
#ifdef __OPTIMIZE__
#define KV_A0 "%[a0]"
#define KV_A1 "%[a1]"
#define KV_A2 "%[a2]"
#define KV_A3 "%[a3]"
#define KV_B0 "%[b0]"
#define KV_B1 "%[b1]"
#define KV_B2 "%[b2]"
#define KV_B3 "%[b3]"
#define KV_FE64_IN_A [a0] "m"(a.v[0]), [a1] "m"(a.v[1]), [a2] "m"(a.v[2]), [a3] "m"(a.v[3])
#define KV_FE64_IN_B [b0] "m"(b.v[0]), [b1] "m"(b.v[1]), [b2] "m"(b.v[2]), [b3] "m"(b.v[3])
#define KV_FE64_CLOBBERS "cc"
#else
#define KV_A0 "(%[a])"
#define KV_A1 "8(%[a])"
#define KV_A2 "16(%[a])"
#define KV_A3 "24(%[a])"
#define KV_B0 "(%[b])"
#define KV_B1 "8(%[b])"
#define KV_B2 "16(%[b])"
#define KV_B3 "24(%[b])"
#define KV_FE64_IN_A [a] "r"(a.v)
#define KV_FE64_IN_B [b] "r"(b.v)
#define KV_FE64_CLOBBERS "cc", "memory"
#endif

// The 512-bit product in t0..t7 down to 256 bits: t0..t3 + 38 * t4..t7 (mulx by 38, the low
// halves on the CF chain, the high halves on the OF chain), which leaves a top word below 40,
// folded in once more as 38 times itself; a carry out of that as in KV_FE64_FOLD_CARRY.
// h serves as the zero for adcx/adox (mov leaves the flags alone).
#define KV_FE64_REDUCE           \
  "movl $38, %%edx\n\t"          \
  "xorl %k[h], %k[h]\n\t"        \
  "mulxq %[t4], %[l], %[h]\n\t"  \
  "adcxq %[l], %[t0]\n\t"        \
  "adoxq %[h], %[t1]\n\t"        \
  "mulxq %[t5], %[l], %[h]\n\t"  \
  "adcxq %[l], %[t1]\n\t"        \
  "adoxq %[h], %[t2]\n\t"        \
  "mulxq %[t6], %[l], %[h]\n\t"  \
  "adcxq %[l], %[t2]\n\t"        \
  "adoxq %[h], %[t3]\n\t"        \
  "mulxq %[t7], %[l], %[t4]\n\t" \
  "adcxq %[l], %[t3]\n\t"        \
  "movl $0, %k[h]\n\t"           \
  "adoxq %[h], %[t4]\n\t"        \
  "adcxq %[h], %[t4]\n\t"        \
  "imulq $38, %[t4], %[t4]\n\t"  \
  "addq %[t4], %[t0]\n\t"        \
  "adcq $0, %[t1]\n\t"           \
  "adcq $0, %[t2]\n\t"           \
  "adcq $0, %[t3]\n\t"           \
  "sbbq %[t4], %[t4]\n\t"        \
  "andq $38, %[t4]\n\t"          \
  "addq %[t4], %[t0]\n\t"

#define KV_FE64_OUTPUTS                                                                                           \
  [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5), [t6] "=&r"(t6), \
      [t7] "=&r"(t7), [h] "=&r"(h), [l] "=&r"(l), [d] "=&d"(d)

// One row of the schoolbook product: t[i..i+4] += a * b_i, b_i in rdx. The low halves go on the
// CF chain into t[i+j], the high halves on the OF chain into t[i+j+1]; the last high half starts
// t[i+4], which then takes both chains' carries (the partial sum fits, so none goes further).
#define KV_FE64_ROW(bi, ti0, ti1, ti2, ti3, ti4) \
  "movq " bi ", %%rdx\n\t"                       \
  "xorl %k[l], %k[l]\n\t"                        \
  "mulxq " KV_A0 ", %[l], %[h]\n\t"              \
  "adcxq %[l], %[" ti0 "]\n\t"                   \
  "adoxq %[h], %[" ti1 "]\n\t"                   \
  "mulxq " KV_A1 ", %[l], %[h]\n\t"              \
  "adcxq %[l], %[" ti1 "]\n\t"                   \
  "adoxq %[h], %[" ti2 "]\n\t"                   \
  "mulxq " KV_A2 ", %[l], %[h]\n\t"              \
  "adcxq %[l], %[" ti2 "]\n\t"                   \
  "adoxq %[h], %[" ti3 "]\n\t"                   \
  "mulxq " KV_A3 ", %[l], %[" ti4 "]\n\t"        \
  "adcxq %[l], %[" ti3 "]\n\t"                   \
  "movl $0, %k[h]\n\t"                           \
  "adoxq %[h], %[" ti4 "]\n\t"                   \
  "adcxq %[h], %[" ti4 "]\n\t"

[[gnu::always_inline]] inline Fe64 fe64Mul(const Fe64& a, const Fe64& b) {
  uint64_t t0, t1, t2, t3, t4, t5, t6, t7, h, l, d;
  asm("movq " KV_B0 ", %%rdx\n\t"
      "mulxq " KV_A0 ", %[t0], %[t1]\n\t"
      "mulxq " KV_A1 ", %[l], %[t2]\n\t"
      "addq %[l], %[t1]\n\t"
      "mulxq " KV_A2 ", %[l], %[t3]\n\t"
      "adcq %[l], %[t2]\n\t"
      "mulxq " KV_A3 ", %[l], %[t4]\n\t"
      "adcq %[l], %[t3]\n\t"
      "adcq $0, %[t4]\n\t"                              //
      KV_FE64_ROW(KV_B1, "t1", "t2", "t3", "t4", "t5")  //
      KV_FE64_ROW(KV_B2, "t2", "t3", "t4", "t5", "t6")  //
      KV_FE64_ROW(KV_B3, "t3", "t4", "t5", "t6", "t7")  //
      KV_FE64_REDUCE                                    //
      : KV_FE64_OUTPUTS
      : KV_FE64_IN_A, KV_FE64_IN_B
      : KV_FE64_CLOBBERS);
  return Fe64{{t0, t1, t2, t3}};
}

// The six cross products once, doubled on the CF chain while the four squares join on the OF
// chain: ten multiplications instead of sixteen.
[[gnu::always_inline]] inline Fe64 fe64Sq(const Fe64& a) {
  uint64_t t0, t1, t2, t3, t4, t5, t6, t7, h, l, d;
  asm("movq " KV_A0 ", %%rdx\n\t"
      "mulxq " KV_A1 ", %[t1], %[t2]\n\t"
      "mulxq " KV_A2 ", %[l], %[t3]\n\t"
      "addq %[l], %[t2]\n\t"
      "mulxq " KV_A3 ", %[l], %[t4]\n\t"
      "adcq %[l], %[t3]\n\t"
      "adcq $0, %[t4]\n\t"
      "movq " KV_A1 ", %%rdx\n\t"
      "xorl %k[l], %k[l]\n\t"
      "mulxq " KV_A2 ", %[l], %[h]\n\t"
      "adcxq %[l], %[t3]\n\t"
      "adoxq %[h], %[t4]\n\t"
      "mulxq " KV_A3 ", %[l], %[t5]\n\t"
      "adcxq %[l], %[t4]\n\t"
      "movl $0, %k[h]\n\t"
      "adoxq %[h], %[t5]\n\t"
      "adcxq %[h], %[t5]\n\t"
      "movq " KV_A2 ", %%rdx\n\t"
      "mulxq " KV_A3 ", %[l], %[t6]\n\t"
      "addq %[l], %[t5]\n\t"
      "adcq $0, %[t6]\n\t"
      // 2 * cross + squares; t7 takes the last carry of each chain.
      "movq " KV_A0 ", %%rdx\n\t"
      "xorl %k[l], %k[l]\n\t"
      "mulxq %%rdx, %[t0], %[h]\n\t"
      "adcxq %[t1], %[t1]\n\t"
      "adoxq %[h], %[t1]\n\t"
      "movq " KV_A1 ", %%rdx\n\t"
      "mulxq %%rdx, %[l], %[h]\n\t"
      "adcxq %[t2], %[t2]\n\t"
      "adoxq %[l], %[t2]\n\t"
      "adcxq %[t3], %[t3]\n\t"
      "adoxq %[h], %[t3]\n\t"
      "movq " KV_A2 ", %%rdx\n\t"
      "mulxq %%rdx, %[l], %[h]\n\t"
      "adcxq %[t4], %[t4]\n\t"
      "adoxq %[l], %[t4]\n\t"
      "adcxq %[t5], %[t5]\n\t"
      "adoxq %[h], %[t5]\n\t"
      "movq " KV_A3 ", %%rdx\n\t"
      "mulxq %%rdx, %[l], %[t7]\n\t"
      "adcxq %[t6], %[t6]\n\t"
      "adoxq %[l], %[t6]\n\t"
      "movl $0, %k[h]\n\t"
      "adcxq %[h], %[t7]\n\t"
      "adoxq %[h], %[t7]\n\t"  //
      KV_FE64_REDUCE           //
      : KV_FE64_OUTPUTS
      : KV_FE64_IN_A
      : KV_FE64_CLOBBERS);
  return Fe64{{t0, t1, t2, t3}};
}

// b + a * k for k below 2^32 (the ladder's aa + 121665 * e): five limbs, the fifth (below
// k + 2) folded back as 38 times itself.
inline Fe64 fe64MulSmallAdd(const Fe64& a, uint32_t k, const Fe64& b) {
  uint64_t t0, t1, t2, t3, h, l, d = k;
  asm("mulxq " KV_A0 ", %[t0], %[t1]\n\t"
      "mulxq " KV_A1 ", %[l], %[t2]\n\t"
      "addq %[l], %[t1]\n\t"
      "mulxq " KV_A2 ", %[l], %[t3]\n\t"
      "adcq %[l], %[t2]\n\t"
      "mulxq " KV_A3 ", %[l], %[h]\n\t"
      "adcq %[l], %[t3]\n\t"
      "adcq $0, %[h]\n\t"
      "addq " KV_B0 ", %[t0]\n\t"
      "adcq " KV_B1 ", %[t1]\n\t"
      "adcq " KV_B2 ", %[t2]\n\t"
      "adcq " KV_B3 ", %[t3]\n\t"
      "adcq $0, %[h]\n\t"
      "imulq $38, %[h], %[h]\n\t"
      "addq %[h], %[t0]\n\t"
      "adcq $0, %[t1]\n\t"
      "adcq $0, %[t2]\n\t"
      "adcq $0, %[t3]\n\t"
      "sbbq %[h], %[h]\n\t"
      "andq $38, %[h]\n\t"
      "addq %[h], %[t0]\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [h] "=&r"(h), [l] "=&r"(l), [d] "+&d"(d)
      : KV_FE64_IN_A, KV_FE64_IN_B
      : KV_FE64_CLOBBERS);
  return Fe64{{t0, t1, t2, t3}};
}

#undef KV_FE64_FOLD_CARRY
#undef KV_FE64_REDUCE
#undef KV_FE64_OUTPUTS
#undef KV_FE64_ROW
#undef KV_FE64_IN_A
#undef KV_FE64_IN_B
#undef KV_FE64_CLOBBERS
#undef KV_A0
#undef KV_A1
#undef KV_A2
#undef KV_A3
#undef KV_B0
#undef KV_B1
#undef KV_B2
#undef KV_B3

inline Fe64 fe64SqN(Fe64 f, int n) {
  while (n-- > 0) f = fe64Sq(f);
  return f;
}

// z^(p - 2) = 1/z (0 for z = 0), by the same chain as feInvert.
inline Fe64 fe64Invert(const Fe64& z) {
  Fe64 z2 = fe64Sq(z);
  Fe64 z9 = fe64Mul(fe64SqN(z2, 2), z);
  Fe64 z11 = fe64Mul(z9, z2);
  Fe64 z5_0 = fe64Mul(fe64Sq(z11), z9);
  Fe64 z10_0 = fe64Mul(fe64SqN(z5_0, 5), z5_0);
  Fe64 z20_0 = fe64Mul(fe64SqN(z10_0, 10), z10_0);
  Fe64 z40_0 = fe64Mul(fe64SqN(z20_0, 20), z20_0);
  Fe64 z50_0 = fe64Mul(fe64SqN(z40_0, 10), z10_0);
  Fe64 z100_0 = fe64Mul(fe64SqN(z50_0, 50), z50_0);
  Fe64 z200_0 = fe64Mul(fe64SqN(z100_0, 100), z100_0);
  Fe64 z250_0 = fe64Mul(fe64SqN(z200_0, 50), z50_0);
  return fe64Mul(fe64SqN(z250_0, 5), z11);
}

// Swaps a and b when bit is 1, by masks. In general registers on purpose: the compiler would
// vectorise the loop into 16-byte loads of limbs just stored one by one, which cannot be
// forwarded from the stores and stall the ladder at every step.
inline void fe64Cswap(Fe64& a, Fe64& b, uint64_t bit) {
  uint64_t mask = 0 - bit;
  uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3];
  uint64_t b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3];
  uint64_t x0, x1, x2, x3;
  asm("movq %[a0], %[x0]\n\t"
      "movq %[a1], %[x1]\n\t"
      "movq %[a2], %[x2]\n\t"
      "movq %[a3], %[x3]\n\t"
      "xorq %[b0], %[x0]\n\t"
      "xorq %[b1], %[x1]\n\t"
      "xorq %[b2], %[x2]\n\t"
      "xorq %[b3], %[x3]\n\t"
      "andq %[m], %[x0]\n\t"
      "andq %[m], %[x1]\n\t"
      "andq %[m], %[x2]\n\t"
      "andq %[m], %[x3]\n\t"
      "xorq %[x0], %[a0]\n\t"
      "xorq %[x1], %[a1]\n\t"
      "xorq %[x2], %[a2]\n\t"
      "xorq %[x3], %[a3]\n\t"
      "xorq %[x0], %[b0]\n\t"
      "xorq %[x1], %[b1]\n\t"
      "xorq %[x2], %[b2]\n\t"
      "xorq %[x3], %[b3]\n\t"
      : [a0] "+r"(a0), [a1] "+r"(a1), [a2] "+r"(a2), [a3] "+r"(a3), [b0] "+r"(b0), [b1] "+r"(b1), [b2] "+r"(b2),
        [b3] "+r"(b3), [x0] "=&r"(x0), [x1] "=&r"(x1), [x2] "=&r"(x2), [x3] "=&r"(x3)
      : [m] "r"(mask));
  a = Fe64{{a0, a1, a2, a3}};
  b = Fe64{{b0, b1, b2, b3}};
}

}  // namespace crypto::detail
