// BLAKE2s (RFC 7693), HMAC-BLAKE2s and the HKDF built on it.
#include <cstdlib>

#include "crypto/crypto.h"
#include "crypto/internal.h"

namespace crypto {
namespace {

constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

void compress(uint32_t h[8], const uint8_t block[64], uint32_t t0, uint32_t t1, bool last) {
  uint32_t m[16], v[16];
  for (int i = 0; i < 16; ++i) m[i] = detail::load32le(block + 4 * i);
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[8 + i] = kIv[i];
  }
  v[12] ^= t0;
  v[13] ^= t1;
  if (last) v[14] = ~v[14];
  auto g = [&](int a, int b, int c, int d, uint32_t x, uint32_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = detail::rotr32(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = detail::rotr32(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + y;
    v[d] = detail::rotr32(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = detail::rotr32(v[b] ^ v[c], 7);
  };
  for (int r = 0; r < 10; ++r) {
    const uint8_t* s = kSigma[r];
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[8 + i];
  wipe(m, sizeof m);
  wipe(v, sizeof v);
}

}  // namespace

Blake2s::Blake2s(size_t outLen, std::span<const uint8_t> key) {
  // Out-of-range sizes are caller bugs; refusing them beats a silently different hash.
  if (outLen < 1 || outLen > 32 || key.size() > 32) std::abort();
  for (int i = 0; i < 8; ++i) h_[i] = kIv[i];
  h_[0] ^= 0x01010000u ^ (uint32_t(key.size()) << 8) ^ uint32_t(outLen);
  t_[0] = t_[1] = 0;
  bufLen_ = 0;
  outLen_ = outLen;
  std::memset(buf_, 0, sizeof buf_);
  if (!key.empty()) {
    std::memcpy(buf_, key.data(), key.size());
    bufLen_ = 64;
  }
}

Blake2s::~Blake2s() {
  wipe(h_, sizeof h_);
  wipe(buf_, sizeof buf_);
}

void Blake2s::update(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  // The last block is compressed in final() with the last-block flag, so a full buffer waits
  // until more data arrives.
  while (n > 0) {
    if (bufLen_ == 64) {
      t_[0] += 64;
      if (t_[0] < 64) t_[1] += 1;
      compress(h_, buf_, t_[0], t_[1], false);
      bufLen_ = 0;
    }
    if (bufLen_ == 0) {
      while (n > 64) {
        t_[0] += 64;
        if (t_[0] < 64) t_[1] += 1;
        compress(h_, p, t_[0], t_[1], false);
        p += 64;
        n -= 64;
      }
    }
    size_t k = 64 - bufLen_;
    if (k > n) k = n;
    std::memcpy(buf_ + bufLen_, p, k);
    bufLen_ += k;
    p += k;
    n -= k;
  }
}

void Blake2s::final(uint8_t* out) {
  t_[0] += uint32_t(bufLen_);
  if (t_[0] < bufLen_) t_[1] += 1;
  std::memset(buf_ + bufLen_, 0, 64 - bufLen_);
  compress(h_, buf_, t_[0], t_[1], true);
  uint8_t full[32];
  for (int i = 0; i < 8; ++i) detail::store32le(full + 4 * i, h_[i]);
  std::memcpy(out, full, outLen_);
  wipe(full, sizeof full);
  wipe(h_, sizeof h_);
  wipe(buf_, sizeof buf_);
  bufLen_ = 0;
}

void blake2s(uint8_t* out, size_t outLen, std::span<const uint8_t> data, std::span<const uint8_t> key) {
  Blake2s b(outLen, key);
  b.update(data);
  b.final(out);
}

void hmacBlake2s(uint8_t out[32], std::span<const uint8_t> key, std::span<const uint8_t> data) {
  uint8_t k[64] = {};
  if (key.size() > 64) {
    blake2s(k, 32, key);
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  uint8_t inner[32];
  {
    Blake2s b;
    b.update(pad);
    b.update(data);
    b.final(inner);
  }
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
  {
    Blake2s b;
    b.update(pad);
    b.update(std::span<const uint8_t>(inner, 32));
    b.final(out);
  }
  wipe(k, sizeof k);
  wipe(pad, sizeof pad);
  wipe(inner, sizeof inner);
}

void kdf(std::span<Key> outputs, const uint8_t chainingKey[32], std::span<const uint8_t> input) {
  if (outputs.empty()) return;
  if (outputs.size() > 3) std::abort();
  uint8_t prk[32];
  hmacBlake2s(prk, std::span<const uint8_t>(chainingKey, 32), input);
  uint8_t buf[33];
  size_t len = 0;
  for (size_t i = 0; i < outputs.size(); ++i) {
    // T(i) = HMAC(prk, T(i-1) || i); T(0) is empty.
    buf[len] = uint8_t(i + 1);
    uint8_t t[32];
    hmacBlake2s(t, std::span<const uint8_t>(prk, 32), std::span<const uint8_t>(buf, len + 1));
    std::memcpy(outputs[i].data(), t, 32);
    std::memcpy(buf, t, 32);
    len = 32;
    wipe(t, sizeof t);
  }
  wipe(prk, sizeof prk);
  wipe(buf, sizeof buf);
}

}  // namespace crypto
