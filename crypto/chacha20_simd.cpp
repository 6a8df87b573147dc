// Multi-block ChaCha20: four blocks side by side in SSE2 registers (every x86-64 has them),
// eight or sixteen in AVX2 registers when the processor and the system support them. Each register holds
// one state word of several blocks, so the rounds need no shuffles; the words are transposed
// back into blocks only for the final xor. The AVX-512 path is in chacha20_avx512.cpp.
#include "crypto/chacha20_simd.h"

#include <immintrin.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "crypto/chacha20_avx2.h"
#include "crypto/crypto.h"
#include "crypto/internal.h"

namespace crypto::detail {
namespace {

enum Path : int { kPortable = 0, kSse2 = 1, kAvx2 = 2, kAvx512 = 3 };

bool haveAvx2() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return have;
}

std::atomic<int> forced{-1};

Path path() {
  int f = forced.load(std::memory_order_relaxed);
  if (f >= 0) return Path(f);
  static const Path best = avx512Usable() ? kAvx512 : haveAvx2() ? kAvx2 : kSse2;
  return best;
}

// ---- SSE2, four blocks -------------------------------------------------------------------

#define KV_ROTL128(x, n) _mm_or_si128(_mm_slli_epi32((x), (n)), _mm_srli_epi32((x), 32 - (n)))
#define KV_ROT16_128(x) _mm_shufflehi_epi16(_mm_shufflelo_epi16((x), 0xB1), 0xB1)
#define KV_QR128(a, b, c, d)        \
  a = _mm_add_epi32(a, b);          \
  d = KV_ROT16_128(_mm_xor_si128(d, a)); \
  c = _mm_add_epi32(c, d);          \
  b = _mm_xor_si128(b, c);          \
  b = KV_ROTL128(b, 12);            \
  a = _mm_add_epi32(a, b);          \
  d = _mm_xor_si128(d, a);          \
  d = KV_ROTL128(d, 8);             \
  c = _mm_add_epi32(c, d);          \
  b = _mm_xor_si128(b, c);          \
  b = KV_ROTL128(b, 7)

// Xors 4 * groups blocks of key stream from in into out.
void xor4(uint32_t st[16], uint8_t* out, const uint8_t* in, size_t groups) {
  while (groups--) {
    __m128i o[16], x[16];
    for (int i = 0; i < 16; ++i) o[i] = _mm_set1_epi32(int(st[i]));
    o[12] = _mm_add_epi32(o[12], _mm_set_epi32(3, 2, 1, 0));
    for (int i = 0; i < 16; ++i) x[i] = o[i];
    for (int r = 0; r < 10; ++r) {
      KV_QR128(x[0], x[4], x[8], x[12]);
      KV_QR128(x[1], x[5], x[9], x[13]);
      KV_QR128(x[2], x[6], x[10], x[14]);
      KV_QR128(x[3], x[7], x[11], x[15]);
      KV_QR128(x[0], x[5], x[10], x[15]);
      KV_QR128(x[1], x[6], x[11], x[12]);
      KV_QR128(x[2], x[7], x[8], x[13]);
      KV_QR128(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; ++i) x[i] = _mm_add_epi32(x[i], o[i]);
    for (int g = 0; g < 4; ++g) {
      __m128i t0 = _mm_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
      __m128i t1 = _mm_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
      __m128i t2 = _mm_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
      __m128i t3 = _mm_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
      __m128i b[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1), _mm_unpacklo_epi64(t2, t3),
                      _mm_unpackhi_epi64(t2, t3)};
      for (int k = 0; k < 4; ++k) {
        const __m128i* src = reinterpret_cast<const __m128i*>(in + 64 * k + 16 * g);
        __m128i* dst = reinterpret_cast<__m128i*>(out + 64 * k + 16 * g);
        _mm_storeu_si128(dst, _mm_xor_si128(_mm_loadu_si128(src), b[k]));
      }
    }
    st[12] += 4;
    in += 256;
    out += 256;
  }
}

// ---- AVX2, eight blocks per set (chacha20_avx2.h) -----------------------------------------

template <int S>
__attribute__((target("avx2"))) void xorSets(const uint32_t st[16], uint8_t* out, const uint8_t* in) {
  avx2::Set x[S];
  avx2::load(x, st, st[12]);
  avx2::rounds(x, [](int, int) {});
  avx2::finish(x, st, st[12]);
  for (int s = 0; s < S; ++s) {
    avx2::transpose(x[s]);
    avx2::emit<true>(x[s], out + 512 * s, in + 512 * s);
  }
}

// Xors 8 * groups blocks of key stream from in into out: two sets at a time, which keeps twice
// as many independent chains in flight, and one set for an odd group.
__attribute__((target("avx2"))) void xor8(uint32_t st[16], uint8_t* out, const uint8_t* in, size_t groups) {
  for (; groups >= 2; groups -= 2) {
    xorSets<2>(st, out, in);
    st[12] += 16;
    in += 1024;
    out += 1024;
  }
  if (groups) {
    xorSets<1>(st, out, in);
    st[12] += 8;
  }
  _mm256_zeroupper();
}

// The tail: key stream for a whole group xored into a padded copy, then the used bytes copied
// out; the counter ends where the portable path leaves it (one step per started block).
template <size_t Group, typename Fn>
void tail(uint32_t st[16], uint8_t* out, const uint8_t* in, size_t n, Fn fn) {
  alignas(32) uint8_t buf[Group];
  std::memcpy(buf, in, n);
  std::memset(buf + n, 0, Group - n);
  uint32_t start = st[12];
  fn(st, buf, buf, 1);
  std::memcpy(out, buf, n);
  st[12] = start + uint32_t((n + 63) / 64);
  wipe(buf, sizeof buf);
}

}  // namespace

size_t chacha20XorSimd(uint32_t st[16], uint8_t* out, const uint8_t* in, size_t n) {
  Path p = path();
  if (p == kPortable || n == 0) return 0;
  if (p == kAvx512) return chacha20XorAvx512(st, out, in, n);
  size_t done = 0;
  if (p == kAvx2) {
    size_t groups = n / 512;
    xor8(st, out, in, groups);
    done = groups * 512;
    if (n - done > 256) {
      tail<512>(st, out + done, in + done, n - done, xor8);  // one wide group beats two narrow
      return n;
    }
  }
  size_t rest = n - done;
  if (rest >= 256) {
    xor4(st, out + done, in + done, rest / 256);
    done += rest / 256 * 256;
    rest = n - done;
  }
  if (rest > 64) {
    tail<256>(st, out + done, in + done, rest, xor4);
    return n;
  }
  return done;  // a block or less is left: the portable block function is as quick
}

bool chacha20KeyXor(uint32_t st[16], uint8_t key[64], uint8_t* out, const uint8_t* in, size_t n) {
  if (path() != kAvx512) return false;
  chacha20KeyXorAvx512(st, key, out, in, n);
  return true;
}

size_t chacha20SmallLimit() {
  switch (path()) {
    case kAvx512:
      return SIZE_MAX;
    case kAvx2:
      return 448;
    case kSse2:
      return 192;
    default:
      return 0;
  }
}

bool poly1305Avx2() { return path() >= kAvx2; }
bool aeadStitched() {
  static const bool bmi2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi2") != 0;
  }();
  return path() == kAvx2 && bmi2;
}
bool poly1305Ifma() { return path() == kAvx512 && poly1305IfmaUsable(); }

const char* chacha20Path() {
  switch (path()) {
    case kAvx512:
      return "avx512";
    case kAvx2:
      return "avx2";
    case kSse2:
      return "sse2";
    default:
      return "portable";
  }
}

void chacha20ForcePath(const char* name) {
  if (name == nullptr) {
    forced.store(-1);
  } else if (std::strcmp(name, "portable") == 0) {
    forced.store(kPortable);
  } else if (std::strcmp(name, "sse2") == 0) {
    forced.store(kSse2);
  } else if (std::strcmp(name, "avx2") == 0 && haveAvx2()) {
    forced.store(kAvx2);
  } else if (std::strcmp(name, "avx512") == 0 && avx512Usable()) {
    forced.store(kAvx512);
  }
}

}  // namespace crypto::detail
