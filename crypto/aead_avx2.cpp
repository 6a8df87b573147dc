// ChaCha20-Poly1305 in one pass on AVX2: while the vector units run the rounds of eight ChaCha20
// blocks, the integer units fold ciphertext into Poly1305 (radix 2^64, mulx), so the two halves
// of the AEAD overlap instead of running one after the other. Both hash the chunk before the one
// whose rounds are running: seal's is written by then, open's is decrypted only afterwards.
#include <immintrin.h>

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

#define KV_ROTL(x, n) _mm256_or_si256(_mm256_slli_epi32((x), (n)), _mm256_srli_epi32((x), 32 - (n)))
#define KV_QR(a, b, c, d)                                 \
  a = _mm256_add_epi32(a, b);                             \
  d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), rot16); \
  c = _mm256_add_epi32(c, d);                             \
  b = KV_ROTL(_mm256_xor_si256(b, c), 12);                \
  a = _mm256_add_epi32(a, b);                             \
  d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), rot8);  \
  c = _mm256_add_epi32(c, d);                             \
  b = KV_ROTL(_mm256_xor_si256(b, c), 7)

// Key stream blocks ctr .. ctr + 7 into ks (block order), or xored from xin into xout when they
// are given (a whole 512 bytes), with pn whole Poly1305 blocks from pm:
// P of them in each double round (a fixed count keeps the rounds' registers in place), the rest
// after the rounds.
template <int P>
__attribute__((target("avx2,bmi2"))) void group(const uint32_t st[16], uint32_t ctr, uint8_t ks[512], Acc& a,
                                                const uint8_t* pm, size_t pn, uint8_t* xout = nullptr,
                                                const uint8_t* xin = nullptr) {
  const __m256i rot16 = _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15, 14, 9, 8,
                                        11, 10, 5, 4, 7, 6, 1, 0, 3, 2);
  const __m256i rot8 = _mm256_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3, 14, 13, 12, 15, 10, 9, 8,
                                       11, 6, 5, 4, 7, 2, 1, 0, 3);
  const __m256i lanes = _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  __m256i x[16];
  for (int i = 0; i < 16; ++i) x[i] = _mm256_set1_epi32(int(st[i]));
  x[12] = _mm256_add_epi32(_mm256_set1_epi32(int(ctr)), lanes);
  uint64_t h0 = a.h0, h1 = a.h1, h2 = a.h2;
  const uint64_t r0 = a.r0, r1 = a.r1, s1 = a.s1;
  for (int r = 0; r < 10; ++r) {
    KV_QR(x[0], x[4], x[8], x[12]);
    KV_QR(x[1], x[5], x[9], x[13]);
    KV_QR(x[2], x[6], x[10], x[14]);
    KV_QR(x[3], x[7], x[11], x[15]);
    if constexpr (P >= 1) polyBlock(h0, h1, h2, r0, r1, s1, pm + 16 * (P * r));
    if constexpr (P >= 3) polyBlock(h0, h1, h2, r0, r1, s1, pm + 16 * (P * r + 1));
    KV_QR(x[0], x[5], x[10], x[15]);
    KV_QR(x[1], x[6], x[11], x[12]);
    KV_QR(x[2], x[7], x[8], x[13]);
    KV_QR(x[3], x[4], x[9], x[14]);
    if constexpr (P >= 2) polyBlock(h0, h1, h2, r0, r1, s1, pm + 16 * (P * r + (P + 1) / 2));
  }
  for (size_t i = 10 * P; i < pn; ++i) polyBlock(h0, h1, h2, r0, r1, s1, pm + 16 * i);
  a.h0 = h0;
  a.h1 = h1;
  a.h2 = h2;
  for (int i = 0; i < 16; ++i) {
    if (i != 12) x[i] = _mm256_add_epi32(x[i], _mm256_set1_epi32(int(st[i])));
  }
  x[12] = _mm256_add_epi32(x[12], _mm256_add_epi32(_mm256_set1_epi32(int(ctr)), lanes));
  // A 4x4 transpose inside each 128-bit lane gives words 4g..4g+3 of block k (low lane) and of
  // block k + 4 (high lane).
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
  if (xout) {
    for (int k = 0; k < 4; ++k) {
      for (int half = 0; half < 2; ++half) {
        __m256i p = x[8 * half + k], q = x[8 * half + 4 + k];
        size_t lo = 64 * k + 32 * half, hi = 64 * (k + 4) + 32 * half;
        __m256i vlo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xin + lo));
        __m256i vhi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xin + hi));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(xout + lo),
                            _mm256_xor_si256(vlo, _mm256_permute2x128_si256(p, q, 0x20)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(xout + hi),
                            _mm256_xor_si256(vhi, _mm256_permute2x128_si256(p, q, 0x31)));
      }
    }
    return;
  }
  for (int k = 0; k < 4; ++k) {
    for (int half = 0; half < 2; ++half) {
      __m256i p = x[8 * half + k], q = x[8 * half + 4 + k];
      _mm256_store_si256(reinterpret_cast<__m256i*>(ks + 64 * k + 32 * half), _mm256_permute2x128_si256(p, q, 0x20));
      _mm256_store_si256(reinterpret_cast<__m256i*>(ks + 64 * (k + 4) + 32 * half),
                         _mm256_permute2x128_si256(p, q, 0x31));
    }
  }
}

// The schedule for pn blocks (at most 32).
void groupFor(const uint32_t st[16], uint32_t ctr, uint8_t ks[512], Acc& a, const uint8_t* pm, size_t pn,
              uint8_t* xout = nullptr, const uint8_t* xin = nullptr) {
  if (pn >= 30) {
    group<3>(st, ctr, ks, a, pm, pn, xout, xin);
  } else if (pn >= 20) {
    group<2>(st, ctr, ks, a, pm, pn, xout, xin);
  } else if (pn >= 10) {
    group<1>(st, ctr, ks, a, pm, pn, xout, xin);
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
  // Each chunk is hashed while the next group's rounds run and decrypted after them, so a chunk
  // is read before the xor that may overwrite it; two key stream buffers take turns.
  alignas(32) uint8_t ks[2][512];
  Acc a{};
  group<0>(st, 0, ks[0], a, nullptr, 0);
  start(mac, a, ks[0], aad, aadLen);
  size_t prev = 0, prevLen = n < kFirst ? n : kFirst;
  const uint8_t* prevKs = ks[0] + 64;
  int cur = 1;
  for (uint32_t ctr = 8; prev + prevLen < n; ctr += 8, cur ^= 1) {
    size_t at = prev + prevLen;
    size_t len = n - at < 512 ? n - at : 512;
    groupFor(st, ctr, ks[cur], a, in + prev, prevLen / 16);
    xorKs(out + prev, in + prev, prevKs, prevLen);
    prev = at;
    prevLen = len;
    prevKs = ks[cur];
  }
  keep(mac, a);
  poly1305Update(mac, in + prev, prevLen);
  xorKs(out + prev, in + prev, prevKs, prevLen);
  wipe(ks, sizeof ks);
}

}  // namespace crypto::detail
