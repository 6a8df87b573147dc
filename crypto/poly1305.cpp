// Poly1305 (RFC 8439) in radix 2^64: h is three words (the top one holds the bits from 2^128),
// r two words. Per block: four 64x64->128 products and two small ones.
#include "crypto/crypto.h"
#include "crypto/internal.h"

namespace crypto {
namespace detail {
namespace {

using u128 = unsigned __int128;

void blocks(Poly1305State& st, const uint8_t* m, size_t nblocks, uint64_t hibit) {
  const uint64_t r0 = st.r0, r1 = st.r1, s1 = st.s1;
  uint64_t h0 = st.h0, h1 = st.h1, h2 = st.h2;
  for (; nblocks; --nblocks, m += 16) poly1305Block(h0, h1, h2, r0, r1, s1, m, hibit);
  st.h0 = h0;
  st.h1 = h1;
  st.h2 = h2;
}

}  // namespace

void poly1305Init(Poly1305State& st, const uint8_t key[32]) {
  st.r0 = load64le(key) & 0x0ffffffc0fffffffULL;
  st.r1 = load64le(key + 8) & 0x0ffffffc0ffffffcULL;
  st.s1 = st.r1 + (st.r1 >> 2);
  st.h0 = st.h1 = st.h2 = 0;
  st.pad0 = load64le(key + 16);
  st.pad1 = load64le(key + 24);
  st.bufLen = 0;
}

void poly1305Update(Poly1305State& st, const uint8_t* data, size_t n) {
  if (st.bufLen > 0) {
    size_t k = 16 - st.bufLen;
    if (k > n) k = n;
    std::memcpy(st.buf + st.bufLen, data, k);
    st.bufLen += k;
    data += k;
    n -= k;
    if (st.bufLen < 16) return;
    blocks(st, st.buf, 1, 1);
    st.bufLen = 0;
  }
  if (n >= 16) {
    size_t full = n / 16;
    size_t wide = poly1305BlocksSimd(st, data, full);
    blocks(st, data + wide * 16, full - wide, 1);
    data += full * 16;
    n -= full * 16;
  }
  if (n > 0) {
    std::memcpy(st.buf, data, n);
    st.bufLen = n;
  }
}

void poly1305PadTo16(Poly1305State& st) {
  if (st.bufLen == 0) return;
  std::memset(st.buf + st.bufLen, 0, 16 - st.bufLen);
  blocks(st, st.buf, 1, 1);
  st.bufLen = 0;
}

void poly1305Final(Poly1305State& st, uint8_t tag[16]) {
  if (st.bufLen > 0) {
    // The last partial block carries its 1 bit right after the message bytes.
    st.buf[st.bufLen] = 1;
    std::memset(st.buf + st.bufLen + 1, 0, 16 - st.bufLen - 1);
    blocks(st, st.buf, 1, 0);
  }
  uint64_t h0 = st.h0, h1 = st.h1, h2 = st.h2;
  // h < 2p here; subtract p once when h >= p, without a branch.
  u128 t = (u128)h0 + 5;
  uint64_t g0 = (uint64_t)t;
  t = (u128)h1 + (uint64_t)(t >> 64);
  uint64_t g1 = (uint64_t)t;
  uint64_t g2 = h2 + (uint64_t)(t >> 64);
  uint64_t mask = 0 - (g2 >> 2);
  h0 = (h0 & ~mask) | (g0 & mask);
  h1 = (h1 & ~mask) | (g1 & mask);
  t = (u128)h0 + st.pad0;
  h0 = (uint64_t)t;
  h1 = h1 + st.pad1 + (uint64_t)(t >> 64);
  store64le(tag, h0);
  store64le(tag + 8, h1);
  wipe(&st, sizeof st);
}

}  // namespace detail

void poly1305(uint8_t tag[16], std::span<const uint8_t> message, const uint8_t key[32]) {
  detail::Poly1305State st;
  detail::poly1305Init(st, key);
  detail::poly1305Update(st, message.data(), message.size());
  detail::poly1305Final(st, tag);
}

}  // namespace crypto
