// ChaCha20 with AVX-512: sixteen blocks side by side in ZMM registers, and eight or four in
// YMM/XMM registers (AVX-512VL) for the last part of a message. The rotations are single
// instructions (vprold) here, and masked byte loads and stores (AVX-512BW) serve a partial last
// group straight from the caller's buffers, without a padded copy.
#include <cpuid.h>
#include <immintrin.h>
// GCC 12's AVX-512 intrinsics fill "undefined" operands with a self-initialised variable, which
// its own warning then flags at every call.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <cstddef>
#include <cstdint>

#include "crypto/chacha20_simd.h"

#define KV_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw")))
#define KV_INLINE __attribute__((always_inline)) inline
// Fully unrolled loops keep every word in a register: the indices become constants.
#define KV_UNROLL _Pragma("GCC unroll 16")

namespace crypto::detail {
namespace {

// The operations the rounds need, for each register width.
KV_AVX512 inline __m512i add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
KV_AVX512 inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
KV_AVX512 inline __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
KV_AVX512 inline __m512i xr(__m512i a, __m512i b) { return _mm512_xor_si512(a, b); }
KV_AVX512 inline __m256i xr(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
KV_AVX512 inline __m128i xr(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
template <int N>
KV_AVX512 inline __m512i rol(__m512i a) {
  return _mm512_rol_epi32(a, N);
}
template <int N>
KV_AVX512 inline __m256i rol(__m256i a) {
  return _mm256_rol_epi32(a, N);
}
template <int N>
KV_AVX512 inline __m128i rol(__m128i a) {
  return _mm_rol_epi32(a, N);
}
KV_AVX512 inline void set1(__m512i& v, uint32_t x) { v = _mm512_set1_epi32(int(x)); }
KV_AVX512 inline void set1(__m256i& v, uint32_t x) { v = _mm256_set1_epi32(int(x)); }
KV_AVX512 inline void set1(__m128i& v, uint32_t x) { v = _mm_set1_epi32(int(x)); }
KV_AVX512 inline __m512i lanes(__m512i) { return _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0); }
KV_AVX512 inline __m256i lanes(__m256i) { return _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0); }
KV_AVX512 inline __m128i lanes(__m128i) { return _mm_set_epi32(3, 2, 1, 0); }

template <typename V>
KV_AVX512 KV_INLINE void quarter(V& a, V& b, V& c, V& d) {
  a = add(a, b);
  d = rol<16>(xr(d, a));
  c = add(c, d);
  b = rol<12>(xr(b, c));
  a = add(a, b);
  d = rol<8>(xr(d, a));
  c = add(c, d);
  b = rol<7>(xr(b, c));
}

// The key stream of sizeof(V) / 4 blocks from counter st[12] on, one state word per register;
// the input words are added back (only the counter word is kept in a register, the rest come
// from st again, which keeps the sixteen working registers free of spills).
template <typename V>
KV_AVX512 KV_INLINE void keystream(const uint32_t st[16], V x[16]) {
  V ctr;
  set1(ctr, st[12]);
  ctr = add(ctr, lanes(ctr));
  KV_UNROLL for (int i = 0; i < 16; ++i) set1(x[i], st[i]);
  x[12] = ctr;
  for (int r = 0; r < 10; ++r) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
  KV_UNROLL for (int i = 0; i < 16; ++i) {
    if (i == 12) continue;
    V o;
    set1(o, st[i]);
    x[i] = add(x[i], o);
  }
  x[12] = add(x[12], ctr);
}

// Mask of the first `avail` of `width` bytes (avail may be negative or exceed width).
inline uint64_t firstBytes(ptrdiff_t avail, int width) {
  if (avail <= 0) return 0;
  if (avail >= width) return width == 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1;
  return (uint64_t(1) << avail) - 1;
}

// In each 128-bit lane, words 4g..4g+3 of four consecutive blocks: out[k] holds, in lane L,
// those words of block 4L + k.
KV_AVX512 inline __m512i lo32(__m512i a, __m512i b) { return _mm512_unpacklo_epi32(a, b); }
KV_AVX512 inline __m256i lo32(__m256i a, __m256i b) { return _mm256_unpacklo_epi32(a, b); }
KV_AVX512 inline __m128i lo32(__m128i a, __m128i b) { return _mm_unpacklo_epi32(a, b); }
KV_AVX512 inline __m512i hi32(__m512i a, __m512i b) { return _mm512_unpackhi_epi32(a, b); }
KV_AVX512 inline __m256i hi32(__m256i a, __m256i b) { return _mm256_unpackhi_epi32(a, b); }
KV_AVX512 inline __m128i hi32(__m128i a, __m128i b) { return _mm_unpackhi_epi32(a, b); }
KV_AVX512 inline __m512i lo64(__m512i a, __m512i b) { return _mm512_unpacklo_epi64(a, b); }
KV_AVX512 inline __m256i lo64(__m256i a, __m256i b) { return _mm256_unpacklo_epi64(a, b); }
KV_AVX512 inline __m128i lo64(__m128i a, __m128i b) { return _mm_unpacklo_epi64(a, b); }
KV_AVX512 inline __m512i hi64(__m512i a, __m512i b) { return _mm512_unpackhi_epi64(a, b); }
KV_AVX512 inline __m256i hi64(__m256i a, __m256i b) { return _mm256_unpackhi_epi64(a, b); }
KV_AVX512 inline __m128i hi64(__m128i a, __m128i b) { return _mm_unpackhi_epi64(a, b); }

template <typename V>
KV_AVX512 KV_INLINE void transpose4(const V* x, V out[4]) {
  V t0 = lo32(x[0], x[1]), t1 = lo32(x[2], x[3]), t2 = hi32(x[0], x[1]), t3 = hi32(x[2], x[3]);
  out[0] = lo64(t0, t1);
  out[1] = hi64(t0, t1);
  out[2] = lo64(t2, t3);
  out[3] = hi64(t2, t3);
}

// With First, block 0 of a group is stored whole into key and the message starts at block 1:
// an AEAD's one-time key and its first key stream in one pass, without a copy to xor later.
// Where block b of the group goes: its message offset (First shifts it by a block), or -1 for
// the key block.
template <bool First>
inline ptrdiff_t blockAt(int b) {
  return First ? (b == 0 ? -1 : 64 * ptrdiff_t(b - 1)) : 64 * ptrdiff_t(b);
}

// Sixteen blocks: n message bytes (n <= 1024, or 960 with First; a partial group through masks).
template <bool Partial, bool First = false>
KV_AVX512 void group16(const uint32_t st[16], uint8_t* out, const uint8_t* in, size_t n, uint8_t* key = nullptr) {
  __m512i x[16];
  keystream(st, x);
  __m512i q[4][4];
  KV_UNROLL for (int g = 0; g < 4; ++g) {
    transpose4(x + 4 * g, q[g]);
  }
  KV_UNROLL for (int k = 0; k < 4; ++k) {
    // A 4x4 transpose of 128-bit lanes: whole blocks k, k + 4, k + 8 and k + 12.
    __m512i t0 = _mm512_shuffle_i32x4(q[0][k], q[1][k], 0x44);
    __m512i t1 = _mm512_shuffle_i32x4(q[2][k], q[3][k], 0x44);
    __m512i t2 = _mm512_shuffle_i32x4(q[0][k], q[1][k], 0xEE);
    __m512i t3 = _mm512_shuffle_i32x4(q[2][k], q[3][k], 0xEE);
    __m512i b[4] = {_mm512_shuffle_i32x4(t0, t1, 0x88), _mm512_shuffle_i32x4(t0, t1, 0xDD),
                    _mm512_shuffle_i32x4(t2, t3, 0x88), _mm512_shuffle_i32x4(t2, t3, 0xDD)};
    KV_UNROLL for (int j = 0; j < 4; ++j) {
      ptrdiff_t at = blockAt<First>(k + 4 * j);
      if (First && at < 0) {
        _mm512_storeu_si512(key, b[j]);
        continue;
      }
      size_t off = size_t(at);
      if (Partial) {
        __mmask64 m = firstBytes(ptrdiff_t(n) - ptrdiff_t(off), 64);
        __m512i v = _mm512_maskz_loadu_epi8(m, in + off);
        _mm512_mask_storeu_epi8(out + off, m, _mm512_xor_si512(v, b[j]));
      } else {
        __m512i v = _mm512_loadu_si512(in + off);
        _mm512_storeu_si512(out + off, _mm512_xor_si512(v, b[j]));
      }
    }
  }
}

// Eight blocks in YMM registers: n message bytes (n <= 512, 448 with First), through masks.
template <bool First = false>
KV_AVX512 void group8(const uint32_t st[16], uint8_t* out, const uint8_t* in, size_t n, uint8_t* key = nullptr) {
  __m256i x[16];
  keystream(st, x);
  __m256i q[4][4];
  KV_UNROLL for (int g = 0; g < 4; ++g) {
    transpose4(x + 4 * g, q[g]);
  }
  KV_UNROLL for (int k = 0; k < 4; ++k) {
    KV_UNROLL for (int half = 0; half < 2; ++half) {
      // Bytes 32 * half.. of block k (low lanes) and of block k + 4 (high lanes).
      __m256i b[2] = {_mm256_permute2x128_si256(q[2 * half][k], q[2 * half + 1][k], 0x20),
                      _mm256_permute2x128_si256(q[2 * half][k], q[2 * half + 1][k], 0x31)};
      KV_UNROLL for (int j = 0; j < 2; ++j) {
        ptrdiff_t at = blockAt<First>(k + 4 * j);
        if (First && at < 0) {
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(key + 32 * half), b[j]);
          continue;
        }
        size_t off = size_t(at) + 32 * size_t(half);
        __mmask32 m = __mmask32(firstBytes(ptrdiff_t(n) - ptrdiff_t(off), 32));
        __m256i v = _mm256_maskz_loadu_epi8(m, in + off);
        _mm256_mask_storeu_epi8(out + off, m, _mm256_xor_si256(v, b[j]));
      }
    }
  }
}

// Four blocks in XMM registers: n message bytes (n <= 256, 192 with First), through masks.
template <bool First = false>
KV_AVX512 void group4(const uint32_t st[16], uint8_t* out, const uint8_t* in, size_t n, uint8_t* key = nullptr) {
  __m128i x[16];
  keystream(st, x);
  KV_UNROLL for (int g = 0; g < 4; ++g) {
    __m128i b[4];
    transpose4(x + 4 * g, b);
    KV_UNROLL for (int k = 0; k < 4; ++k) {
      ptrdiff_t at = blockAt<First>(k);
      if (First && at < 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(key + 16 * g), b[k]);
        continue;
      }
      size_t off = size_t(at) + 16 * size_t(g);
      __mmask16 m = __mmask16(firstBytes(ptrdiff_t(n) - ptrdiff_t(off), 16));
      __m128i v = _mm_maskz_loadu_epi8(m, in + off);
      _mm_mask_storeu_epi8(out + off, m, _mm_xor_si128(v, b[k]));
    }
  }
}

KV_AVX512 size_t xorAll(uint32_t st[16], uint8_t* out, const uint8_t* in, size_t n) {
  size_t done = 0;
  for (; n - done >= 1024; done += 1024) {
    group16<false>(st, out + done, in + done, 1024);
    st[12] += 16;
  }
  size_t rest = n - done;
  if (rest > 512) {
    group16<true>(st, out + done, in + done, rest);
  } else if (rest > 256) {
    group8(st, out + done, in + done, rest);
  } else if (rest > 0) {
    group4(st, out + done, in + done, rest);
  }
  st[12] += uint32_t((rest + 63) / 64);  // one step per started block, as the portable path
  _mm256_zeroupper();
  return n;
}

// Block 0 into key, then n message bytes from block 1 on; the counter ends one step per started
// block after block 0.
KV_AVX512 void keyXor(uint32_t st[16], uint8_t key[64], uint8_t* out, const uint8_t* in, size_t n) {
  if (n >= 960) {
    group16<false, true>(st, out, in, 960, key);
    st[12] += 16;
    xorAll(st, out + 960, in + 960, n - 960);
    return;
  }
  if (n > 448) {
    group16<true, true>(st, out, in, n, key);
  } else if (n > 192) {
    group8<true>(st, out, in, n, key);
  } else {
    group4<true>(st, out, in, n, key);
  }
  st[12] += uint32_t(1 + (n + 63) / 64);
  _mm256_zeroupper();
}

}  // namespace

bool avx512Usable() {
  static const bool usable = [] {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    if (!(c & bit_OSXSAVE)) return false;
    // The system must save the opmask and ZMM registers (XCR0 bits 5-7) besides SSE and AVX state
    // (bits 1-2); a processor can have AVX-512 that the system leaves off.
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 0xE6) != 0xE6) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & bit_AVX512F) && (b & bit_AVX512BW) && (b & bit_AVX512VL);
  }();
  return usable;
}

size_t chacha20XorAvx512(uint32_t st[16], uint8_t* out, const uint8_t* in, size_t n) {
  return xorAll(st, out, in, n);
}

void chacha20KeyXorAvx512(uint32_t st[16], uint8_t key[64], uint8_t* out, const uint8_t* in, size_t n) {
  keyXor(st, key, out, in, n);
}

}  // namespace crypto::detail
