// Poly1305 over eight blocks at a time with AVX-512 IFMA (52-bit multiply-add): eight
// interleaved Horner chains in radix 2^44 (limbs of 44, 44 and 42 bits), each multiplied by r^8
// per step; at the end the chains are weighted by r^8 .. r and summed. A product of two limbs
// splits into its low 52 bits (vpmadd52luq) and the bits above (vpmadd52huq), which belong 2^8
// into the next limb; 2^132 folds back as 20. No branches or lookups on secret data.
#include <cpuid.h>
#include <immintrin.h>

#include "crypto/chacha20_simd.h"
#include "crypto/crypto.h"
#include "crypto/internal.h"

// GCC 12's AVX-512 intrinsics fill "undefined" operands with a self-initialised variable, which
// its own warning then flags at every call.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define KV_IFMA __attribute__((target("avx512f,avx512ifma")))

namespace crypto::detail {
namespace {

using u128 = unsigned __int128;
constexpr uint64_t kM44 = (uint64_t(1) << 44) - 1;
constexpr uint64_t kM42 = (uint64_t(1) << 42) - 1;

struct L44 {
  uint64_t v[3];
};

L44 split(uint64_t lo, uint64_t hi, uint64_t top) {
  return L44{{lo & kM44, ((lo >> 44) | (hi << 20)) & kM44, (hi >> 24) | (top << 40)}};
}

// a * b mod p, partially reduced (limbs below 2^44, 2^44 + a little, 2^42).
L44 mul(const L44& a, const L44& b) {
  uint64_t s1 = b.v[1] * 20, s2 = b.v[2] * 20;
  u128 d0 = (u128)a.v[0] * b.v[0] + (u128)a.v[1] * s2 + (u128)a.v[2] * s1;
  u128 d1 = (u128)a.v[0] * b.v[1] + (u128)a.v[1] * b.v[0] + (u128)a.v[2] * s2;
  u128 d2 = (u128)a.v[0] * b.v[2] + (u128)a.v[1] * b.v[1] + (u128)a.v[2] * b.v[0];
  d1 += (uint64_t)(d0 >> 44);
  d2 += (uint64_t)(d1 >> 44);
  uint64_t r0 = (uint64_t)d0 & kM44, r1 = (uint64_t)d1 & kM44, r2 = (uint64_t)d2 & kM42;
  r0 += (uint64_t)(d2 >> 42) * 5;
  r1 += r0 >> 44;
  r0 &= kM44;
  return L44{{r0, r1, r2}};
}

struct V3 {
  __m512i v[3];
};

// Eight blocks: lanes hold blocks 0, 4, 1, 5, 2, 6, 3, 7 (unpack works inside 128-bit lanes);
// the final weights follow the same order.
KV_IFMA inline V3 loadBlocks(const uint8_t* m) {
  const __m512i mask = _mm512_set1_epi64(int64_t(kM44));
  __m512i a = _mm512_loadu_si512(m);
  __m512i b = _mm512_loadu_si512(m + 64);
  __m512i lo = _mm512_unpacklo_epi64(a, b);
  __m512i hi = _mm512_unpackhi_epi64(a, b);
  V3 r;
  r.v[0] = _mm512_and_si512(lo, mask);
  r.v[1] = _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 44), _mm512_slli_epi64(hi, 20)), mask);
  r.v[2] = _mm512_or_si512(_mm512_srli_epi64(hi, 24), _mm512_set1_epi64(int64_t(1) << 40));
  return r;
}

// h * r per lane, with s = 20 r, then a partial carry.
KV_IFMA inline V3 mulReduce(const V3& h, const V3& r, const V3& s) {
  const __m512i z = _mm512_setzero_si512();
  const __m512i m44 = _mm512_set1_epi64(int64_t(kM44)), m42 = _mm512_set1_epi64(int64_t(kM42));
  __m512i lo0 = _mm512_madd52lo_epu64(z, h.v[0], r.v[0]);
  __m512i hi0 = _mm512_madd52hi_epu64(z, h.v[0], r.v[0]);
  __m512i lo1 = _mm512_madd52lo_epu64(z, h.v[0], r.v[1]);
  __m512i hi1 = _mm512_madd52hi_epu64(z, h.v[0], r.v[1]);
  __m512i lo2 = _mm512_madd52lo_epu64(z, h.v[0], r.v[2]);
  __m512i hi2 = _mm512_madd52hi_epu64(z, h.v[0], r.v[2]);
  lo0 = _mm512_madd52lo_epu64(lo0, h.v[1], s.v[2]);
  hi0 = _mm512_madd52hi_epu64(hi0, h.v[1], s.v[2]);
  lo1 = _mm512_madd52lo_epu64(lo1, h.v[1], r.v[0]);
  hi1 = _mm512_madd52hi_epu64(hi1, h.v[1], r.v[0]);
  lo2 = _mm512_madd52lo_epu64(lo2, h.v[1], r.v[1]);
  hi2 = _mm512_madd52hi_epu64(hi2, h.v[1], r.v[1]);
  lo0 = _mm512_madd52lo_epu64(lo0, h.v[2], s.v[1]);
  hi0 = _mm512_madd52hi_epu64(hi0, h.v[2], s.v[1]);
  lo1 = _mm512_madd52lo_epu64(lo1, h.v[2], s.v[2]);
  hi1 = _mm512_madd52hi_epu64(hi1, h.v[2], s.v[2]);
  lo2 = _mm512_madd52lo_epu64(lo2, h.v[2], r.v[0]);
  hi2 = _mm512_madd52hi_epu64(hi2, h.v[2], r.v[0]);
  // The high halves sit 2^52 above their limb: 2^8 into the next one, and from the top limb
  // 2^140 = 2^8 * 2^132, which is 2^8 * 20 = 5120 at the bottom.
  __m512i t0 = _mm512_add_epi64(lo0, _mm512_add_epi64(_mm512_slli_epi64(hi2, 12), _mm512_slli_epi64(hi2, 10)));
  __m512i t1 = _mm512_add_epi64(lo1, _mm512_slli_epi64(hi0, 8));
  __m512i t2 = _mm512_add_epi64(lo2, _mm512_slli_epi64(hi1, 8));
  t1 = _mm512_add_epi64(t1, _mm512_srli_epi64(t0, 44));
  t0 = _mm512_and_si512(t0, m44);
  t2 = _mm512_add_epi64(t2, _mm512_srli_epi64(t1, 44));
  t1 = _mm512_and_si512(t1, m44);
  __m512i c = _mm512_srli_epi64(t2, 42);
  t2 = _mm512_and_si512(t2, m42);
  t0 = _mm512_add_epi64(t0, _mm512_add_epi64(c, _mm512_slli_epi64(c, 2)));  // c * 5
  t1 = _mm512_add_epi64(t1, _mm512_srli_epi64(t0, 44));
  t0 = _mm512_and_si512(t0, m44);
  return V3{{t0, t1, t2}};
}

KV_IFMA inline V3 add3(const V3& a, const V3& b) {
  V3 r;
  for (int i = 0; i < 3; ++i) r.v[i] = _mm512_add_epi64(a.v[i], b.v[i]);
  return r;
}

KV_IFMA void blocks8(Poly1305State& st, const uint8_t* m, size_t groups) {
  L44 pw[9];  // r^1 .. r^8
  pw[1] = split(st.r0, st.r1, 0);
  for (int k = 2; k <= 8; ++k) pw[k] = mul(pw[k - 1], pw[1]);
  // Lane i carries block b = i / 2 + 4 * (i % 2) of the last group, weighted r^(8 - b).
  static constexpr int kWeight[8] = {8, 4, 7, 3, 6, 2, 5, 1};
  V3 R8, S8, RF, SF;
  for (int i = 0; i < 3; ++i) {
    R8.v[i] = _mm512_set1_epi64(int64_t(pw[8].v[i]));
    S8.v[i] = _mm512_set1_epi64(int64_t(pw[8].v[i] * 20));
    alignas(64) uint64_t w[8], ws[8];
    for (int l = 0; l < 8; ++l) {
      w[l] = pw[kWeight[l]].v[i];
      ws[l] = w[l] * 20;
    }
    RF.v[i] = _mm512_load_si512(w);
    SF.v[i] = _mm512_load_si512(ws);
  }
  L44 h = split(st.h0, st.h1, st.h2);
  V3 H;
  for (int i = 0; i < 3; ++i) H.v[i] = _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, int64_t(h.v[i]));
  H = add3(H, loadBlocks(m));
  m += 128;
  while (--groups) {
    H = add3(mulReduce(H, R8, S8), loadBlocks(m));
    m += 128;
  }
  H = mulReduce(H, RF, SF);
  uint64_t l0 = uint64_t(_mm512_reduce_add_epi64(H.v[0]));
  uint64_t l1 = uint64_t(_mm512_reduce_add_epi64(H.v[1]));
  uint64_t l2 = uint64_t(_mm512_reduce_add_epi64(H.v[2]));
  _mm256_zeroupper();
  u128 t = (u128)l0 + ((u128)l1 << 44);
  uint64_t h0 = (uint64_t)t;
  t = (t >> 64) + ((u128)l2 << 24);
  uint64_t h1 = (uint64_t)t;
  poly1305StoreSum(st, h0, h1, uint64_t(t >> 64));
  wipe(pw, sizeof pw);
}

}  // namespace

bool poly1305IfmaUsable() {
  static const bool usable = [] {
    unsigned a, b, c, d;
    return avx512Usable() && __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX512IFMA);
  }();
  return usable;
}

size_t poly1305BlocksIfma(Poly1305State& st, const uint8_t* m, size_t nblocks) {
  size_t groups = nblocks / 8;
  blocks8(st, m, groups);
  return groups * 8;
}

}  // namespace crypto::detail
