// ChaCha20-Poly1305 in one pass on AVX2: while the vector units run the rounds of eight ChaCha20
// blocks, the integer units fold ciphertext into Poly1305 (radix 2^64, mulx), so the two halves
// of the AEAD overlap instead of running one after the other. Both hash the chunk before the one
// whose rounds are running: seal's is written by then, open's is decrypted only afterwards.
#include <immintrin.h>

#include "crypto/chacha20_avx2.h"
#include "crypto/chacha20_simd.h"
#include "crypto/crypto.h"
#include "crypto/internal.h"

namespace crypto::detail {
namespace {

struct Acc {
  uint64_t h0, h1, h2, r0, r1, s1;
};

// poly1305Block in the integer units (mulx), written out so that it sits between the vector
// rounds without disturbing them: the compiler's 128-bit arithmetic there went through the stack.
__attribute__((always_inline)) inline void polyBlock(uint64_t& h0, uint64_t& h1, uint64_t& h2, uint64_t r0,
                                                     uint64_t r1, uint64_t s1, const uint8_t* m) {
  uint64_t m0 = load64le(m), m1 = load64le(m + 8);
  uint64_t d0, d0h, d1, d1h, t0, t1;
  asm("addq %[m0], %[h0]\n\t"
      "adcq %[m1], %[h1]\n\t"
      "adcq $1, %[h2]\n\t"
      "movq %[h0], %%rdx\n\t"
      "mulxq %[r0], %[d0], %[d0h]\n\t"  // h0 r0
      "mulxq %[r1], %[d1], %[d1h]\n\t"  // h0 r1
      "movq %[h1], %%rdx\n\t"
      "mulxq %[s1], %[t0], %[t1]\n\t"  // h1 s1
      "addq %[t0], %[d0]\n\t"
      "adcq %[t1], %[d0h]\n\t"
      "mulxq %[r0], %[t0], %[t1]\n\t"  // h1 r0
      "addq %[t0], %[d1]\n\t"
      "adcq %[t1], %[d1h]\n\t"
      "movq %[s1], %[t0]\n\t"
      "imulq %[h2], %[t0]\n\t"  // h2 s1 (h2 is a few bits)
      "addq %[t0], %[d1]\n\t"
      "adcq $0, %[d1h]\n\t"
      "addq %[d0h], %[d1]\n\t"
      "adcq $0, %[d1h]\n\t"
      "imulq %[r0], %[h2]\n\t"
      "addq %[d1h], %[h2]\n\t"  // d2
      // The bits from 2^130, times 5, back to the bottom.
      "movq %[h2], %[t0]\n\t"
      "shrq $2, %[t0]\n\t"
      "movq %[h2], %[t1]\n\t"
      "andq $-4, %[t1]\n\t"
      "addq %[t1], %[t0]\n\t"
      "andq $3, %[h2]\n\t"
      "addq %[t0], %[d0]\n\t"
      "adcq $0, %[d1]\n\t"
      "adcq $0, %[h2]\n\t"
      "movq %[d0], %[h0]\n\t"
      "movq %[d1], %[h1]"
      : [h0] "+&r"(h0), [h1] "+&r"(h1), [h2] "+&r"(h2), [d0] "=&r"(d0), [d0h] "=&r"(d0h), [d1] "=&r"(d1),
        [d1h] "=&r"(d1h), [t0] "=&r"(t0), [t1] "=&r"(t1)
      : [m0] "rm"(m0), [m1] "rm"(m1), [r0] "rm"(r0), [r1] "rm"(r1), [s1] "rm"(s1)
      : "rdx", "cc");
}

// The rounds of eight blocks are written out in assembly, with registers placed by hand: on
// some processors every vector operation here takes two cycles, so each quarter round is a
// chain of fourteen of them, and the twenty rounds are only as quick as those chains. The
// compiler's own placement spilled words in the middle of the chains; here rows a, b and d of
// the state stay in ymm0-ymm11, and only row c goes through memory (read when its quarter round
// first adds to it, written when it last does, which both sit off the chain). ymm12/13 hold the
// c word of the quarter round in flight, ymm14/15 the rotations' halves. The state words are in
// x (16 rows of 32 bytes; rows 8-11 are row c).
#define KV_QR_ASM(a, b, c, d, C, T)                         \
  "vpaddd %%ymm" #b ", %%ymm" #a ", %%ymm" #a "\n\t"        \
  "vpxor %%ymm" #a ", %%ymm" #d ", %%ymm" #d "\n\t"         \
  "vpshufb %[rot16], %%ymm" #d ", %%ymm" #d "\n\t"          \
  "vpaddd " #c "(%[x]), %%ymm" #d ", %%ymm" #C "\n\t"       \
  "vpxor %%ymm" #C ", %%ymm" #b ", %%ymm" #b "\n\t"         \
  "vpsrld $20, %%ymm" #b ", %%ymm" #T "\n\t"                \
  "vpslld $12, %%ymm" #b ", %%ymm" #b "\n\t"                \
  "vpor %%ymm" #T ", %%ymm" #b ", %%ymm" #b "\n\t"          \
  "vpaddd %%ymm" #b ", %%ymm" #a ", %%ymm" #a "\n\t"        \
  "vpxor %%ymm" #a ", %%ymm" #d ", %%ymm" #d "\n\t"         \
  "vpshufb %[rot8], %%ymm" #d ", %%ymm" #d "\n\t"           \
  "vpaddd %%ymm" #d ", %%ymm" #C ", %%ymm" #C "\n\t"        \
  "vmovdqa %%ymm" #C ", " #c "(%[x])\n\t"                   \
  "vpxor %%ymm" #C ", %%ymm" #b ", %%ymm" #b "\n\t"         \
  "vpsrld $25, %%ymm" #b ", %%ymm" #T "\n\t"                \
  "vpslld $7, %%ymm" #b ", %%ymm" #b "\n\t"                 \
  "vpor %%ymm" #T ", %%ymm" #b ", %%ymm" #b "\n\t"

// Columns (word q of rows a, b, c, d), then diagonals (a q, b q+1, c q+2, d q+3).
#define KV_Q0 KV_QR_ASM(0, 4, 256, 8, 12, 14)
#define KV_Q1 KV_QR_ASM(1, 5, 288, 9, 13, 15)
#define KV_Q2 KV_QR_ASM(2, 6, 320, 10, 12, 14)
#define KV_Q3 KV_QR_ASM(3, 7, 352, 11, 13, 15)
#define KV_Q4 KV_QR_ASM(0, 5, 320, 11, 12, 14)
#define KV_Q5 KV_QR_ASM(1, 6, 352, 8, 13, 15)
#define KV_Q6 KV_QR_ASM(2, 7, 256, 9, 12, 14)
#define KV_Q7 KV_QR_ASM(3, 4, 288, 10, 13, 15)

// polyBlock's steps for the block at m, which then moves on by 16.
#define KV_POLY_ASM                                      \
  "addq (%[m]), %[h0]\n\t"                               \
  "adcq 8(%[m]), %[h1]\n\t"                              \
  "adcq $1, %[h2]\n\t"                                   \
  "movq %[h0], %%rdx\n\t"                                \
  "mulxq %[r0], %[d0], %[d0h]\n\t"                       \
  "mulxq %[r1], %[d1], %[d1h]\n\t"                       \
  "movq %[h1], %%rdx\n\t"                                \
  "mulxq %[s1], %[t0], %[t1]\n\t"                        \
  "addq %[t0], %[d0]\n\t"                                \
  "adcq %[t1], %[d0h]\n\t"                               \
  "mulxq %[r0], %[t0], %[t1]\n\t"                        \
  "addq %[t0], %[d1]\n\t"                                \
  "adcq %[t1], %[d1h]\n\t"                               \
  "movq %[s1], %[t0]\n\t"                                \
  "imulq %[h2], %[t0]\n\t"                               \
  "addq %[t0], %[d1]\n\t"                                \
  "adcq $0, %[d1h]\n\t"                                  \
  "addq %[d0h], %[d1]\n\t"                               \
  "adcq $0, %[d1h]\n\t"                                  \
  "imulq %[r0], %[h2]\n\t"                               \
  "addq %[d1h], %[h2]\n\t"                               \
  "movq %[h2], %[t0]\n\t"                                \
  "shrq $2, %[t0]\n\t"                                   \
  "movq %[h2], %[t1]\n\t"                                \
  "andq $-4, %[t1]\n\t"                                  \
  "addq %[t1], %[t0]\n\t"                                \
  "andq $3, %[h2]\n\t"                                   \
  "addq %[t0], %[d0]\n\t"                                \
  "adcq $0, %[d1]\n\t"                                   \
  "adcq $0, %[h2]\n\t"                                   \
  "movq %[d0], %[h0]\n\t"                                \
  "movq %[d1], %[h1]\n\t"                                \
  "leaq 16(%[m]), %[m]\n\t"

#define KV_LOAD_ROWS                                                                          \
  "vmovdqa 0(%[x]), %%ymm0\n\t" "vmovdqa 32(%[x]), %%ymm1\n\t" "vmovdqa 64(%[x]), %%ymm2\n\t"   \
  "vmovdqa 96(%[x]), %%ymm3\n\t" "vmovdqa 128(%[x]), %%ymm4\n\t" "vmovdqa 160(%[x]), %%ymm5\n\t" \
  "vmovdqa 192(%[x]), %%ymm6\n\t" "vmovdqa 224(%[x]), %%ymm7\n\t" "vmovdqa 384(%[x]), %%ymm8\n\t" \
  "vmovdqa 416(%[x]), %%ymm9\n\t" "vmovdqa 448(%[x]), %%ymm10\n\t" "vmovdqa 480(%[x]), %%ymm11\n\t"
#define KV_STORE_ROWS                                                                         \
  "vmovdqa %%ymm0, 0(%[x])\n\t" "vmovdqa %%ymm1, 32(%[x])\n\t" "vmovdqa %%ymm2, 64(%[x])\n\t"   \
  "vmovdqa %%ymm3, 96(%[x])\n\t" "vmovdqa %%ymm4, 128(%[x])\n\t" "vmovdqa %%ymm5, 160(%[x])\n\t" \
  "vmovdqa %%ymm6, 192(%[x])\n\t" "vmovdqa %%ymm7, 224(%[x])\n\t" "vmovdqa %%ymm8, 384(%[x])\n\t" \
  "vmovdqa %%ymm9, 416(%[x])\n\t" "vmovdqa %%ymm10, 448(%[x])\n\t" "vmovdqa %%ymm11, 480(%[x])\n\t"

alignas(32) constexpr uint8_t kRot16[32] = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                            2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};
alignas(32) constexpr uint8_t kRot8[32] = {3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14,
                                           3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14};

// Twenty rounds on x with P (0, 2, 3 or 4) Poly1305 blocks from m in each double round; m ends
// past the blocks taken.
template <int P>
__attribute__((target("avx2,bmi2"))) void rounds8(__m256i x[16], uint64_t& h0, uint64_t& h1, uint64_t& h2,
                                                  const Acc& k, const uint8_t*& m) {
#ifndef __OPTIMIZE__
  // An unoptimised build (the sanitizer run) finds no registers for the assembly's operands:
  // the same rounds and Poly1305 blocks in C++, the blocks after the same quarter-round slots.
  auto takes = [](int slot) {
    if constexpr (P == 2) return slot == 3 || slot == 7;
    if constexpr (P == 3) return slot == 2 || slot == 5 || slot == 7;
    if constexpr (P == 4) return slot % 2 == 1;
    return false;
  };
  avx2::rounds(*reinterpret_cast<avx2::Set(*)[1]>(x), [&](int, int slot) {
    if (!takes(slot)) return;
    polyBlock(h0, h1, h2, k.r0, k.r1, k.s1, m);
    m += 16;
  });
#else
  uint64_t d0, d0h, d1, d1h, t0, t1;
  unsigned n;
#define KV_ROUNDS_ASM(body)                                                                            \
  asm volatile("movl $10, %[n]\n\t" KV_LOAD_ROWS "1:\n\t" body "decl %[n]\n\t"                         \
               "jnz 1b\n\t" KV_STORE_ROWS                                                              \
               : [n] "=&r"(n), [h0] "+&r"(h0), [h1] "+&r"(h1), [h2] "+&r"(h2), [d0] "=&r"(d0),         \
                 [d0h] "=&r"(d0h), [d1] "=&r"(d1), [d1h] "=&r"(d1h), [t0] "=&r"(t0), [t1] "=&r"(t1),    \
                 [m] "+&r"(m)                                                                           \
               : [x] "r"(x), [rot16] "m"(*reinterpret_cast<const __m256i*>(kRot16)),                    \
                 [rot8] "m"(*reinterpret_cast<const __m256i*>(kRot8)), [r0] "m"(k.r0), [r1] "m"(k.r1),   \
                 [s1] "m"(k.s1)                                                                         \
               : "rdx", "cc", "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", \
                 "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15")
  if constexpr (P == 0) {
    KV_ROUNDS_ASM(KV_Q0 KV_Q1 KV_Q2 KV_Q3 KV_Q4 KV_Q5 KV_Q6 KV_Q7);
  } else if constexpr (P == 2) {
    KV_ROUNDS_ASM(KV_Q0 KV_Q1 KV_Q2 KV_Q3 KV_POLY_ASM KV_Q4 KV_Q5 KV_Q6 KV_Q7 KV_POLY_ASM);
  } else if constexpr (P == 3) {
    KV_ROUNDS_ASM(KV_Q0 KV_Q1 KV_Q2 KV_POLY_ASM KV_Q3 KV_Q4 KV_Q5 KV_POLY_ASM KV_Q6 KV_Q7 KV_POLY_ASM);
  } else {
    static_assert(P == 4);
    KV_ROUNDS_ASM(KV_Q0 KV_Q1 KV_POLY_ASM KV_Q2 KV_Q3 KV_POLY_ASM KV_Q4 KV_Q5 KV_POLY_ASM KV_Q6 KV_Q7 KV_POLY_ASM);
  }
#undef KV_ROUNDS_ASM
#endif
}

// Key stream blocks ctr .. ctr + 7 into ks (block order), or xored from xin into xout when they
// are given (a whole 512 bytes), with pn whole Poly1305 blocks from pm: P of them in each double
// round (pn >= 10 * P), the rest after the rounds.
template <int P>
__attribute__((target("avx2,bmi2"))) void group(const uint32_t st[16], uint32_t ctr, uint8_t ks[512], Acc& a,
                                                const uint8_t* pm, size_t pn, uint8_t* xout = nullptr,
                                                const uint8_t* xin = nullptr) {
  alignas(32) avx2::Set x[1];
  avx2::load(x, st, ctr);
  uint64_t h0 = a.h0, h1 = a.h1, h2 = a.h2;
  const uint8_t* m = pm;
  rounds8<P>(x[0], h0, h1, h2, a, m);
  for (size_t i = 10 * P; i < pn; ++i) polyBlock(h0, h1, h2, a.r0, a.r1, a.s1, pm + 16 * i);
  a.h0 = h0;
  a.h1 = h1;
  a.h2 = h2;
  avx2::finish(x, st, ctr);
  avx2::transpose(x[0]);
  if (xout) {
    avx2::emit<true>(x[0], xout, xin);
  } else {
    avx2::emit<false>(x[0], ks, nullptr);
  }
}

// The schedule for pn blocks.
void groupFor(const uint32_t st[16], uint32_t ctr, uint8_t ks[512], Acc& a, const uint8_t* pm, size_t pn,
              uint8_t* xout = nullptr, const uint8_t* xin = nullptr) {
  if (pn >= 40) {
    group<4>(st, ctr, ks, a, pm, pn, xout, xin);
  } else if (pn >= 30) {
    group<3>(st, ctr, ks, a, pm, pn, xout, xin);
  } else if (pn >= 20) {
    group<2>(st, ctr, ks, a, pm, pn, xout, xin);
  } else {
    group<0>(st, ctr, ks, a, pm, pn, xout, xin);
  }
}

// out = in ^ ks for n bytes (n <= 512); writes nothing past out + n.
__attribute__((target("avx2"))) void xorKs(uint8_t* out, const uint8_t* in, const uint8_t* ks, size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    __m256i k = _mm256_load_si256(reinterpret_cast<const __m256i*>(ks + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_xor_si256(v, k));
  }
  for (; i < n; ++i) out[i] = in[i] ^ ks[i];
}

// Block 0 of the first group is the one-time key; the state gets the aad.
void start(Poly1305State& mac, Acc& a, const uint8_t* ks, const uint8_t* aad, size_t aadLen) {
  poly1305Init(mac, ks);
  poly1305Update(mac, aad, aadLen);
  poly1305PadTo16(mac);
  a = Acc{mac.h0, mac.h1, mac.h2, mac.r0, mac.r1, mac.s1};
}

void keep(Poly1305State& mac, const Acc& a) {
  mac.h0 = a.h0;
  mac.h1 = a.h1;
  mac.h2 = a.h2;
}

constexpr size_t kFirst = 448;  // message bytes in the first group, after block 0

}  // namespace

void aeadSealStitched(uint8_t* out, const uint8_t* in, size_t n, const uint8_t* aad, size_t aadLen,
                      const uint32_t st[16], Poly1305State& mac) {
  alignas(32) uint8_t ks[512];
  Acc a{};
  group<0>(st, 0, ks, a, nullptr, 0);
  start(mac, a, ks, aad, aadLen);
  size_t done = n < kFirst ? n : kFirst;
  xorKs(out, in, ks + 64, done);
  size_t hashed = 0;
  for (uint32_t ctr = 8; done < n; ctr += 8) {
    size_t len = n - done < 512 ? n - done : 512;
    if (len == 512) {
      groupFor(st, ctr, ks, a, out + hashed, (done - hashed) / 16, out + done, in + done);
    } else {
      groupFor(st, ctr, ks, a, out + hashed, (done - hashed) / 16);
      xorKs(out + done, in + done, ks, len);
    }
    hashed = done;
    done += len;
  }
  keep(mac, a);
  poly1305Update(mac, out + hashed, n - hashed);
  wipe(ks, sizeof ks);
}

void aeadOpenStitched(uint8_t* out, const uint8_t* in, size_t n, const uint8_t* aad, size_t aadLen,
                      const uint32_t st[16], Poly1305State& mac) {
  // The whole ciphertext is there from the start, so the groups after the first share all of
  // its blocks evenly, which leaves no chunk to hash after the last rounds. A chunk is decrypted
  // after the next group's rounds, by when it has been hashed (the share of the first j groups
  // covers the first j chunks), so out may be in; two key stream buffers take turns.
  alignas(32) uint8_t ks[2][512];
  Acc a{};
  group<0>(st, 0, ks[0], a, nullptr, 0);
  start(mac, a, ks[0], aad, aadLen);
  size_t prev = 0, prevLen = n < kFirst ? n : kFirst;
  const uint8_t* prevKs = ks[0] + 64;
  size_t groups = n > kFirst ? (n - kFirst + 511) / 512 : 0, whole = n / 16, hashed = 0;
  int cur = 1;
  for (uint32_t ctr = 8; prev + prevLen < n; ctr += 8, cur ^= 1, --groups) {
    size_t at = prev + prevLen;
    size_t len = n - at < 512 ? n - at : 512;
    size_t take = (whole - hashed + groups - 1) / groups;
    if (16 * (hashed + take) < at) take = at / 16 - hashed;  // not reached with even shares
    groupFor(st, ctr, ks[cur], a, in + 16 * hashed, take);
    hashed += take;
    xorKs(out + prev, in + prev, prevKs, prevLen);
    prev = at;
    prevLen = len;
    prevKs = ks[cur];
  }
  keep(mac, a);
  poly1305Update(mac, in + 16 * hashed, n - 16 * hashed);
  xorKs(out + prev, in + prev, prevKs, prevLen);
  wipe(ks, sizeof ks);
}

}  // namespace crypto::detail
