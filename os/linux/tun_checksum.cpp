// The Internet checksum's bulk sum: a scalar loop everywhere, AVX2 and AVX-512 when the processor
// and the system have them. Every path returns a different unfolded value for the same bytes, but
// all are congruent modulo 2^16-1 and zero only when acc and the bytes are, so they fold alike.
#include <cpuid.h>
#include <immintrin.h>
// GCC 12's AVX-512 intrinsics fill "undefined" operands with a self-initialised variable, which
// its own warning then flags at every call.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <atomic>
#include <cstring>

#include "os/linux/tun_offload.h"

namespace os::linux {

namespace {

enum Path : int { kScalar = 0, kAvx2 = 1, kAvx512 = 2 };

// Below this many bytes the vector paths gain nothing measurable over the scalar loop (the
// setup and the fold of the lanes eat what they save), and the short sums of headers stay on it.
constexpr size_t kVectorMin = 64;

// The vector sums stay exact for fewer than 2^32 words of 64 bits (see below); longer input goes
// in pieces of this size.
constexpr size_t kPiece = size_t(1) << 30;

uint64_t addCarry(uint64_t acc, uint64_t v) {
  acc += v;
  return acc + (acc < v);
}

uint64_t sumScalar(const uint8_t* p, size_t n, uint64_t acc) {
  // The bulk goes as 32-bit words into four 64-bit sums, which cannot overflow for any IP packet
  // and keep four adds in flight instead of one carry chain; they join acc with end-around carry.
  if (n >= 32) {
    uint64_t s[4] = {0, 0, 0, 0};
    while (n >= 32) {
      uint32_t w[8];
      std::memcpy(w, p, 32);
      s[0] += uint64_t(w[0]) + w[4];
      s[1] += uint64_t(w[1]) + w[5];
      s[2] += uint64_t(w[2]) + w[6];
      s[3] += uint64_t(w[3]) + w[7];
      p += 32;
      n -= 32;
    }
    for (uint64_t v : s) acc = addCarry(acc, v);
  }
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    acc = addCarry(acc, v);
    p += 8;
    n -= 8;
  }
  if (n) {
    uint64_t v = 0;
    std::memcpy(&v, p, n);
    acc = addCarry(acc, v);
  }
  return acc;
}

// The vector paths add each 64-bit word w = hi*2^32 + lo whole into a wrapping lane sum A, and
// its high half alone into H. H is exact, and so is the sum of the low halves, A - H*2^32 (mod
// 2^64), while it fits 64 bits. As 2^32 is 1 modulo 2^16-1, that sum plus H is the sum of the
// 32-bit words for the fold: one shift and two adds per vector, no masking and no carries.
uint64_t joinLanes(uint64_t acc, uint64_t a, uint64_t h) { return addCarry(addCarry(acc, a - (h << 32)), h); }

__attribute__((target("avx2"))) uint64_t sumAvx2(const uint8_t* p, size_t n, uint64_t acc) {
  while (n >= 32) {
    size_t piece = std::min(n, kPiece) & ~size_t(31);
    const uint8_t* end = p + piece;
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0, h0 = a0, h1 = a0, h2 = a0, h3 = a0;
    for (; end - p >= 128; p += 128) {
      __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
      __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64));
      __m256i v3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 96));
      a0 = _mm256_add_epi64(a0, v0);
      a1 = _mm256_add_epi64(a1, v1);
      a2 = _mm256_add_epi64(a2, v2);
      a3 = _mm256_add_epi64(a3, v3);
      h0 = _mm256_add_epi64(h0, _mm256_srli_epi64(v0, 32));
      h1 = _mm256_add_epi64(h1, _mm256_srli_epi64(v1, 32));
      h2 = _mm256_add_epi64(h2, _mm256_srli_epi64(v2, 32));
      h3 = _mm256_add_epi64(h3, _mm256_srli_epi64(v3, 32));
    }
    for (; p < end; p += 32) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      a0 = _mm256_add_epi64(a0, v);
      h0 = _mm256_add_epi64(h0, _mm256_srli_epi64(v, 32));
    }
    n -= piece;
    __m256i a = _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3));
    __m256i h = _mm256_add_epi64(_mm256_add_epi64(h0, h1), _mm256_add_epi64(h2, h3));
    // Two lanes of A and of H side by side, then one of each.
    __m128i s = _mm_add_epi64(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    __m128i t = _mm_add_epi64(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    uint64_t as = uint64_t(_mm_cvtsi128_si64(s)) + uint64_t(_mm_extract_epi64(s, 1));
    uint64_t hs = uint64_t(_mm_cvtsi128_si64(t)) + uint64_t(_mm_extract_epi64(t, 1));
    acc = joinLanes(acc, as, hs);
  }
  return sumScalar(p, n, acc);
}

uint64_t rotl8(uint64_t v) { return v << 8 | v >> 56; }

// The eight lanes added with wrap-around (GCC's reduce intrinsic adds them as signed values,
// which overflow).
__attribute__((target("avx512f"))) uint64_t laneSum(__m512i v) {
  __m256i q = _mm256_add_epi64(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
  __m128i d = _mm_add_epi64(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
  return uint64_t(_mm_cvtsi128_si64(d)) + uint64_t(_mm_extract_epi64(d, 1));
}

__attribute__((target("avx512f,avx512bw"))) uint64_t sumAvx512(const uint8_t* p, size_t n, uint64_t acc) {
  // Every load starts at a 64-byte boundary: the first at the one below p with the bytes before p
  // masked off, the last with the bytes past the end masked off (masked lanes read as zero and
  // never fault). Counted from a boundary an odd distance below p, each byte pairs with its other
  // neighbour, which swaps the halves of every 16-bit word of the sum; rotating the sum by 8 bits
  // swaps them back (it multiplies by 2^8, its own inverse modulo 2^16-1).
  const size_t skew = uintptr_t(p) & 63;
  const uint8_t* q = reinterpret_cast<const uint8_t*>(uintptr_t(p) - skew);
  size_t left = n + skew;
  uint64_t head = skew ? ~uint64_t(0) << skew : 0;
  uint64_t sum = 0;
  while (left > 0) {
    size_t piece = std::min(left, kPiece);
    const uint8_t* end = q + piece;
    __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0, h0 = a0, h1 = a0, h2 = a0, h3 = a0;
    if (head) {
      size_t take = std::min<size_t>(piece, 64);
      if (take < 64) head &= ~uint64_t(0) >> (64 - take);
      __m512i v = _mm512_maskz_loadu_epi8(_cvtu64_mask64(head), q);
      a1 = _mm512_add_epi64(a1, v);
      h1 = _mm512_add_epi64(h1, _mm512_srli_epi64(v, 32));
      q += take;
      head = 0;
    }
    for (; end - q >= 256; q += 256) {
      __m512i v0 = _mm512_load_si512(q);
      __m512i v1 = _mm512_load_si512(q + 64);
      __m512i v2 = _mm512_load_si512(q + 128);
      __m512i v3 = _mm512_load_si512(q + 192);
      a0 = _mm512_add_epi64(a0, v0);
      a1 = _mm512_add_epi64(a1, v1);
      a2 = _mm512_add_epi64(a2, v2);
      a3 = _mm512_add_epi64(a3, v3);
      h0 = _mm512_add_epi64(h0, _mm512_srli_epi64(v0, 32));
      h1 = _mm512_add_epi64(h1, _mm512_srli_epi64(v1, 32));
      h2 = _mm512_add_epi64(h2, _mm512_srli_epi64(v2, 32));
      h3 = _mm512_add_epi64(h3, _mm512_srli_epi64(v3, 32));
    }
    for (; end - q >= 64; q += 64) {
      __m512i v = _mm512_load_si512(q);
      a0 = _mm512_add_epi64(a0, v);
      h0 = _mm512_add_epi64(h0, _mm512_srli_epi64(v, 32));
    }
    if (q < end) {
      __m512i v = _mm512_maskz_loadu_epi8(_cvtu64_mask64(~uint64_t(0) >> (64 - (end - q))), q);
      a2 = _mm512_add_epi64(a2, v);
      h2 = _mm512_add_epi64(h2, _mm512_srli_epi64(v, 32));
      q = end;
    }
    left -= piece;
    __m512i a = _mm512_add_epi64(_mm512_add_epi64(a0, a1), _mm512_add_epi64(a2, a3));
    __m512i h = _mm512_add_epi64(_mm512_add_epi64(h0, h1), _mm512_add_epi64(h2, h3));
    sum = joinLanes(sum, laneSum(a), laneSum(h));
  }
  return addCarry(acc, skew & 1 ? rotl8(sum) : sum);
}

bool avx2Usable() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return have;
}

bool avx512Usable() {
  static const bool usable = [] {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE)) return false;
    // The system must save the opmask and both ZMM halves (XCR0 bits 5-7) besides SSE and AVX
    // state (bits 1-2): a processor can have AVX-512 that the system leaves off.
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 0xE6) != 0xE6) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & bit_AVX512F) && (b & bit_AVX512BW);
  }();
  return usable;
}

std::atomic<int> forced{-1};

Path path() {
  int f = forced.load(std::memory_order_relaxed);
  if (f >= 0) return Path(f);
  static const Path best = avx512Usable() ? kAvx512 : avx2Usable() ? kAvx2 : kScalar;
  return best;
}

}  // namespace

uint64_t checksumAdd(const uint8_t* p, size_t n, uint64_t acc) {
  if (n < kVectorMin) return sumScalar(p, n, acc);
  switch (path()) {
    case kAvx512:
      return sumAvx512(p, n, acc);
    case kAvx2:
      return sumAvx2(p, n, acc);
    default:
      return sumScalar(p, n, acc);
  }
}

namespace detail {

const char* checksumPath() {
  switch (path()) {
    case kAvx512:
      return "avx512";
    case kAvx2:
      return "avx2";
    default:
      return "scalar";
  }
}

void checksumForcePath(const char* name) {
  if (name == nullptr) {
    forced.store(-1);
  } else if (std::strcmp(name, "scalar") == 0) {
    forced.store(kScalar);
  } else if (std::strcmp(name, "avx2") == 0 && avx2Usable()) {
    forced.store(kAvx2);
  } else if (std::strcmp(name, "avx512") == 0 && avx512Usable()) {
    forced.store(kAvx512);
  }
}

}  // namespace detail

}  // namespace os::linux
