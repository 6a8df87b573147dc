#pragma once
// Helpers shared by the primitives' files; not part of the public interface.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace crypto::detail {

inline uint32_t load32le(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // x86-64 only: little-endian
}
inline uint64_t load64le(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store32le(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void store64le(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline uint32_t load32be(const uint8_t* p) { return __builtin_bswap32(load32le(p)); }
inline uint64_t load64be(const uint8_t* p) { return __builtin_bswap64(load64le(p)); }
inline void store32be(uint8_t* p, uint32_t v) { store32le(p, __builtin_bswap32(v)); }
inline void store64be(uint8_t* p, uint64_t v) { store64le(p, __builtin_bswap64(v)); }
inline uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint64_t rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Streaming Poly1305, radix 2^64; the AEADs feed it piecewise without copying.
struct Poly1305State {
  uint64_t r0, r1, s1;  // s1 = r1 * 5 / 4 (r1 is a multiple of 4 after clamping)
  uint64_t h0, h1, h2;
  uint64_t pad0, pad1;
  uint8_t buf[16];
  size_t bufLen;
};
// One block into h (radix 2^64, h2 holds the bits from 2^128): h = (h + m + hibit * 2^128) * r,
// partially reduced. s1 = r1 * 5 / 4 folds the products at 2^128 and above back (2^130 = 5).
inline void poly1305Block(uint64_t& h0, uint64_t& h1, uint64_t& h2, uint64_t r0, uint64_t r1, uint64_t s1,
                          const uint8_t* m, uint64_t hibit) {
  using u128 = unsigned __int128;
  u128 t = (u128)h0 + load64le(m);
  h0 = (uint64_t)t;
  t = (u128)h1 + load64le(m + 8) + (uint64_t)(t >> 64);
  h1 = (uint64_t)t;
  h2 += (uint64_t)(t >> 64) + hibit;
  u128 d0 = (u128)h0 * r0 + (u128)h1 * s1;
  u128 d1 = (u128)h0 * r1 + (u128)h1 * r0 + (u128)(h2 * s1);
  uint64_t d2 = h2 * r0;
  h0 = (uint64_t)d0;
  d1 += (uint64_t)(d0 >> 64);
  h1 = (uint64_t)d1;
  d2 += (uint64_t)(d1 >> 64);
  uint64_t c = (d2 >> 2) + (d2 & ~uint64_t(3));
  h2 = d2 & 3;
  t = (u128)h0 + c;
  h0 = (uint64_t)t;
  t = (u128)h1 + (uint64_t)(t >> 64);
  h1 = (uint64_t)t;
  h2 += (uint64_t)(t >> 64);
}
void poly1305Init(Poly1305State& st, const uint8_t key[32]);
void poly1305Update(Poly1305State& st, const uint8_t* data, size_t n);
// Zero-pads the pending bytes to a 16-byte boundary (the AEAD's padding).
void poly1305PadTo16(Poly1305State& st);
void poly1305Final(Poly1305State& st, uint8_t tag[16]);
// Stores a wide path's sum h0 + h1 * 2^64 + h2 * 2^128 with the bits from 2^130 folded back
// in as * 5, the bound the scalar code expects.
inline void poly1305StoreSum(Poly1305State& st, uint64_t h0, uint64_t h1, uint64_t h2) {
  using u128 = unsigned __int128;
  uint64_t c = (h2 >> 2) * 5;
  h2 &= 3;
  u128 t = (u128)h0 + c;
  st.h0 = (uint64_t)t;
  t = (u128)h1 + (uint64_t)(t >> 64);
  st.h1 = (uint64_t)t;
  st.h2 = h2 + (uint64_t)(t >> 64);
}
// Whole blocks in groups of eight (IFMA) or four (AVX2) on the wide paths; returns how many
// blocks it took (0 when the run is short or no wide path is in use).
size_t poly1305BlocksSimd(Poly1305State& st, const uint8_t* m, size_t nblocks);
// The eight-way IFMA blocks (whole groups of eight, at least one; returns the blocks taken),
// and whether the processor and the system have what they need.
size_t poly1305BlocksIfma(Poly1305State& st, const uint8_t* m, size_t nblocks);
bool poly1305IfmaUsable();

// The one-pass AEAD on AVX2 (aeadStitched() says when it runs), for n > 0 bytes: key stream from
// state st (counter word 0), the Poly1305 key from block 0, mac left with aad and text absorbed
// (the caller pads and adds the lengths). Open decrypts before the tag is checked: the caller
// wipes out on a mismatch. out may be in itself.
void aeadSealStitched(uint8_t* out, const uint8_t* in, size_t n, const uint8_t* aad, size_t aadLen,
                      const uint32_t st[16], Poly1305State& mac);
void aeadOpenStitched(uint8_t* out, const uint8_t* in, size_t n, const uint8_t* aad, size_t aadLen,
                      const uint32_t st[16], Poly1305State& mac);

// ChaCha20 with a full 16-word input state; xors `blocks` 64-byte key stream blocks (the last
// may be partial: n bytes in total) and advances the counter word.
void chacha20XorState(uint32_t state[16], uint8_t* out, const uint8_t* in, size_t n);
void chacha20Block(const uint32_t state[16], uint8_t out[64]);

}  // namespace crypto::detail
