// Poly1305 over four blocks at a time in AVX2 registers: four interleaved Horner chains in
// radix 2^26, each multiplied by r^4 per step; at the end the chains are weighted by r^4, r^3,
// r^2 and r and summed. Used for long runs of whole blocks when the processor has AVX2.
#include <immintrin.h>

#include "crypto/chacha20_simd.h"
#include "crypto/crypto.h"
#include "crypto/internal.h"

namespace crypto::detail {
namespace {

using u128 = unsigned __int128;
constexpr uint32_t kM26 = 0x3ffffff;

struct L26 {
  uint32_t v[5];
};

L26 split(uint64_t lo, uint64_t hi, uint64_t top) {
  return L26{{uint32_t(lo & kM26), uint32_t((lo >> 26) & kM26), uint32_t(((lo >> 52) | (hi << 12)) & kM26),
              uint32_t((hi >> 14) & kM26), uint32_t((hi >> 40) | (top << 24))}};
}

// a * b mod p (partially reduced), both in radix 2^26.
L26 mul(const L26& a, const L26& b) {
  uint64_t s1 = b.v[1] * 5ULL, s2 = b.v[2] * 5ULL, s3 = b.v[3] * 5ULL, s4 = b.v[4] * 5ULL;
  uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  uint64_t d0 = a0 * b.v[0] + a1 * s4 + a2 * s3 + a3 * s2 + a4 * s1;
  uint64_t d1 = a0 * b.v[1] + a1 * b.v[0] + a2 * s4 + a3 * s3 + a4 * s2;
  uint64_t d2 = a0 * b.v[2] + a1 * b.v[1] + a2 * b.v[0] + a3 * s4 + a4 * s3;
  uint64_t d3 = a0 * b.v[3] + a1 * b.v[2] + a2 * b.v[1] + a3 * b.v[0] + a4 * s4;
  uint64_t d4 = a0 * b.v[4] + a1 * b.v[3] + a2 * b.v[2] + a3 * b.v[1] + a4 * b.v[0];
  L26 r;
  d1 += d0 >> 26;
  r.v[0] = uint32_t(d0 & kM26);
  d2 += d1 >> 26;
  r.v[1] = uint32_t(d1 & kM26);
  d3 += d2 >> 26;
  r.v[2] = uint32_t(d2 & kM26);
  d4 += d3 >> 26;
  r.v[3] = uint32_t(d3 & kM26);
  uint64_t c = (d4 >> 26) * 5 + r.v[0];
  r.v[4] = uint32_t(d4 & kM26);
  r.v[0] = uint32_t(c & kM26);
  r.v[1] += uint32_t(c >> 26);
  return r;
}

#define KV_MUL(a, b) _mm256_mul_epu32((a), (b))

struct V5 {
  __m256i v[5];
};

__attribute__((target("avx2"))) inline V5 loadBlocks(const uint8_t* m) {
  const __m256i mask = _mm256_set1_epi64x(kM26);
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 32));
  // Lanes hold blocks 0, 2, 1, 3 (unpack works inside 128-bit halves); the final weights
  // follow the same order.
  __m256i lo = _mm256_unpacklo_epi64(a, b);
  __m256i hi = _mm256_unpackhi_epi64(a, b);
  V5 r;
  r.v[0] = _mm256_and_si256(lo, mask);
  r.v[1] = _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask);
  r.v[2] = _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)), mask);
  r.v[3] = _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask);
  r.v[4] = _mm256_or_si256(_mm256_srli_epi64(hi, 40), _mm256_set1_epi64x(1 << 24));
  return r;
}

// h * r per lane with the 5-multiples s of r, then a partial carry.
__attribute__((target("avx2"))) inline V5 mulReduce(const V5& h, const V5& r, const V5& s) {
  const __m256i mask = _mm256_set1_epi64x(kM26);
  __m256i d0 = _mm256_add_epi64(
      _mm256_add_epi64(_mm256_add_epi64(KV_MUL(h.v[0], r.v[0]), KV_MUL(h.v[1], s.v[4])),
                       _mm256_add_epi64(KV_MUL(h.v[2], s.v[3]), KV_MUL(h.v[3], s.v[2]))),
      KV_MUL(h.v[4], s.v[1]));
  __m256i d1 = _mm256_add_epi64(
      _mm256_add_epi64(_mm256_add_epi64(KV_MUL(h.v[0], r.v[1]), KV_MUL(h.v[1], r.v[0])),
                       _mm256_add_epi64(KV_MUL(h.v[2], s.v[4]), KV_MUL(h.v[3], s.v[3]))),
      KV_MUL(h.v[4], s.v[2]));
  __m256i d2 = _mm256_add_epi64(
      _mm256_add_epi64(_mm256_add_epi64(KV_MUL(h.v[0], r.v[2]), KV_MUL(h.v[1], r.v[1])),
                       _mm256_add_epi64(KV_MUL(h.v[2], r.v[0]), KV_MUL(h.v[3], s.v[4]))),
      KV_MUL(h.v[4], s.v[3]));
  __m256i d3 = _mm256_add_epi64(
      _mm256_add_epi64(_mm256_add_epi64(KV_MUL(h.v[0], r.v[3]), KV_MUL(h.v[1], r.v[2])),
                       _mm256_add_epi64(KV_MUL(h.v[2], r.v[1]), KV_MUL(h.v[3], r.v[0]))),
      KV_MUL(h.v[4], s.v[4]));
  __m256i d4 = _mm256_add_epi64(
      _mm256_add_epi64(_mm256_add_epi64(KV_MUL(h.v[0], r.v[4]), KV_MUL(h.v[1], r.v[3])),
                       _mm256_add_epi64(KV_MUL(h.v[2], r.v[2]), KV_MUL(h.v[3], r.v[1]))),
      KV_MUL(h.v[4], r.v[0]));
  // Two interleaved carry chains (0->1->2->3->4 and 3->4->0->1) keep the latency short.
  __m256i c;
  c = _mm256_srli_epi64(d0, 26);
  d0 = _mm256_and_si256(d0, mask);
  d1 = _mm256_add_epi64(d1, c);
  c = _mm256_srli_epi64(d3, 26);
  d3 = _mm256_and_si256(d3, mask);
  d4 = _mm256_add_epi64(d4, c);
  c = _mm256_srli_epi64(d1, 26);
  d1 = _mm256_and_si256(d1, mask);
  d2 = _mm256_add_epi64(d2, c);
  c = _mm256_srli_epi64(d4, 26);
  d4 = _mm256_and_si256(d4, mask);
  d0 = _mm256_add_epi64(d0, _mm256_add_epi64(c, _mm256_slli_epi64(c, 2)));  // c * 5
  c = _mm256_srli_epi64(d2, 26);
  d2 = _mm256_and_si256(d2, mask);
  d3 = _mm256_add_epi64(d3, c);
  c = _mm256_srli_epi64(d0, 26);
  d0 = _mm256_and_si256(d0, mask);
  d1 = _mm256_add_epi64(d1, c);
  c = _mm256_srli_epi64(d3, 26);
  d3 = _mm256_and_si256(d3, mask);
  d4 = _mm256_add_epi64(d4, c);
  return V5{{d0, d1, d2, d3, d4}};
}

__attribute__((target("avx2"))) inline V5 add5(const V5& a, const V5& b) {
  V5 r;
  for (int i = 0; i < 5; ++i) r.v[i] = _mm256_add_epi64(a.v[i], b.v[i]);
  return r;
}

__attribute__((target("avx2"))) void blocks4(Poly1305State& st, const uint8_t* m, size_t groups) {
  L26 r1 = split(st.r0, st.r1, 0);
  L26 r2 = mul(r1, r1);
  L26 r3 = mul(r2, r1);
  L26 r4 = mul(r2, r2);
  V5 R4, S4, RF, SF;
  for (int i = 0; i < 5; ++i) {
    R4.v[i] = _mm256_set1_epi64x(r4.v[i]);
    S4.v[i] = _mm256_set1_epi64x(r4.v[i] * 5ULL);
    // Lanes carry blocks 0, 2, 1, 3 of the last group: weights r^4, r^2, r^3, r.
    RF.v[i] = _mm256_set_epi64x(r1.v[i], r3.v[i], r2.v[i], r4.v[i]);
    SF.v[i] = _mm256_set_epi64x(r1.v[i] * 5ULL, r3.v[i] * 5ULL, r2.v[i] * 5ULL, r4.v[i] * 5ULL);
  }
  L26 h = split(st.h0, st.h1, st.h2);
  V5 H;
  for (int i = 0; i < 5; ++i) H.v[i] = _mm256_set_epi64x(0, 0, 0, h.v[i]);
  H = add5(H, loadBlocks(m));
  m += 64;
  while (--groups) {
    H = add5(mulReduce(H, R4, S4), loadBlocks(m));
    m += 64;
  }
  H = mulReduce(H, RF, SF);
  uint64_t l[5];
  for (int i = 0; i < 5; ++i) {
    alignas(32) uint64_t lane[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lane), H.v[i]);
    l[i] = lane[0] + lane[1] + lane[2] + lane[3];
  }
  _mm256_zeroupper();
  u128 t = (u128)l[0] + ((u128)l[1] << 26) + ((u128)l[2] << 52);
  uint64_t h0 = (uint64_t)t;
  t = (t >> 64) + ((u128)l[3] << 14) + ((u128)l[4] << 40);
  uint64_t h1 = (uint64_t)t;
  poly1305StoreSum(st, h0, h1, uint64_t(t >> 64));
}

}  // namespace

size_t poly1305BlocksSimd(Poly1305State& st, const uint8_t* m, size_t nblocks) {
  // Below a few groups the setup (r^2..r^4) costs more than it saves.
  if (nblocks < 16) return 0;
  if (poly1305Ifma()) return poly1305BlocksIfma(st, m, nblocks);
  if (!poly1305Avx2()) return 0;
  size_t groups = nblocks / 4;
  blocks4(st, m, groups);
  return groups * 4;
}

}  // namespace crypto::detail
