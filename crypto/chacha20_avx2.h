#pragma once
// The AVX2 ChaCha20 rounds, shared by the plain key stream (chacha20_simd.cpp) and the one-pass
// AEAD (aead_avx2.cpp). Eight blocks side by side, one state word per register, and S such sets
// in flight at once: the quarter rounds are chains of dependent two-cycle operations on some
// processors, and a second set's chains fill the gaps of the first (the spills this costs are
// loads and stores, which have their own ports).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#define KV_AVX2_INLINE __attribute__((always_inline, target("avx2"))) inline

namespace crypto::detail::avx2 {

using Set = __m256i[16];

KV_AVX2_INLINE __m256i rotl(__m256i x, int n) {
  return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

// One quarter round. The 16- and 8-bit rotations are byte shuffles.
KV_AVX2_INLINE void quarter(__m256i& a, __m256i& b, __m256i& c, __m256i& d, __m256i rot16, __m256i rot8) {
  a = _mm256_add_epi32(a, b);
  d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), rot16);
  c = _mm256_add_epi32(c, d);
  b = rotl(_mm256_xor_si256(b, c), 12);
  a = _mm256_add_epi32(a, b);
  d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), rot8);
  c = _mm256_add_epi32(c, d);
  b = rotl(_mm256_xor_si256(b, c), 7);
}

// The words of S * 8 blocks from counter ctr on: set s holds blocks ctr + 8s .. ctr + 8s + 7.
template <int S>
KV_AVX2_INLINE void load(Set (&x)[S], const uint32_t st[16], uint32_t ctr) {
  const __m256i lanes = _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  for (int s = 0; s < S; ++s) {
    for (int i = 0; i < 16; ++i) x[s][i] = _mm256_set1_epi32(int(st[i]));
    x[s][12] = _mm256_add_epi32(_mm256_set1_epi32(int(ctr + 8 * s)), lanes);
  }
}

// Twenty rounds. after(r, slot) runs after each of the eight quarter-round slots of double
// round r (four columns, then four diagonals): the AEAD puts its Poly1305 work there.
template <int S, typename After>
KV_AVX2_INLINE void rounds(Set (&x)[S], After after) {
  const __m256i rot16 = _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15, 14, 9, 8,
                                        11, 10, 5, 4, 7, 6, 1, 0, 3, 2);
  const __m256i rot8 = _mm256_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3, 14, 13, 12, 15, 10, 9, 8,
                                       11, 6, 5, 4, 7, 2, 1, 0, 3);
  for (int r = 0; r < 10; ++r) {
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
#pragma GCC unroll 4
      for (int s = 0; s < S; ++s) quarter(x[s][q], x[s][4 + q], x[s][8 + q], x[s][12 + q], rot16, rot8);
      after(r, q);
    }
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
#pragma GCC unroll 4
      for (int s = 0; s < S; ++s) {
        quarter(x[s][q], x[s][4 + (q + 1) % 4], x[s][8 + (q + 2) % 4], x[s][12 + (q + 3) % 4], rot16, rot8);
      }
      after(r, 4 + q);
    }
  }
}

// Adds the input words back (the counter of each set's lanes included).
template <int S>
KV_AVX2_INLINE void finish(Set (&x)[S], const uint32_t st[16], uint32_t ctr) {
  const __m256i lanes = _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  for (int s = 0; s < S; ++s) {
    for (int i = 0; i < 16; ++i) {
      if (i != 12) x[s][i] = _mm256_add_epi32(x[s][i], _mm256_set1_epi32(int(st[i])));
    }
    x[s][12] = _mm256_add_epi32(x[s][12], _mm256_add_epi32(_mm256_set1_epi32(int(ctr + 8 * s)), lanes));
  }
}

// A 4x4 transpose inside each 128-bit lane: afterwards x[4g + k] holds words 4g..4g+3 of block
// k (low lane) and of block k + 4 (high lane).
KV_AVX2_INLINE void transpose(Set& x) {
  for (int g = 0; g < 4; ++g) {
    __m256i t0 = _mm256_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
    __m256i t1 = _mm256_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
    __m256i t2 = _mm256_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
    __m256i t3 = _mm256_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
    x[4 * g] = _mm256_unpacklo_epi64(t0, t1);
    x[4 * g + 1] = _mm256_unpackhi_epi64(t0, t1);
    x[4 * g + 2] = _mm256_unpacklo_epi64(t2, t3);
    x[4 * g + 3] = _mm256_unpackhi_epi64(t2, t3);
  }
}

// The 512 key stream bytes of a transposed set, in block order: xored from in into out (any
// alignment; out may be in), or, without Xor, stored into the 32-byte aligned out.
template <bool Xor>
KV_AVX2_INLINE void emit(const Set& x, uint8_t* out, const uint8_t* in) {
  for (int k = 0; k < 4; ++k) {
    for (int half = 0; half < 2; ++half) {
      __m256i p = x[8 * half + k], q = x[8 * half + 4 + k];
      size_t lo = 64 * k + 32 * half, hi = 64 * (k + 4) + 32 * half;
      __m256i vlo = _mm256_permute2x128_si256(p, q, 0x20), vhi = _mm256_permute2x128_si256(p, q, 0x31);
      if constexpr (Xor) {
        vlo = _mm256_xor_si256(vlo, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + lo)));
        vhi = _mm256_xor_si256(vhi, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + hi)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + lo), vlo);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + hi), vhi);
      } else {
        _mm256_store_si256(reinterpret_cast<__m256i*>(out + lo), vlo);
        _mm256_store_si256(reinterpret_cast<__m256i*>(out + hi), vhi);
      }
    }
  }
}

}  // namespace crypto::detail::avx2
