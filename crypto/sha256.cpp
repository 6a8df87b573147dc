// SHA-256 (FIPS 180-4).
#include "crypto/crypto.h"
#include "crypto/internal.h"

namespace crypto {
namespace {

// Computes SHA-256 in one call or piece by piece. update feeds input through compress, which folds
// each 64-byte block into the eight words of h_, and keeps a tail shorter than a block in buf_.
// final pads that tail, appends the bit length from len_ and writes h_ out big-endian. Between
// calls bufLen_ stays below 64, which leaves final room for its marker byte. An object serves one
// message, because final leaves h_ zeroed rather than at its starting values.
constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

void compress(uint32_t h[8], const uint8_t* p, size_t nblocks) {
  using detail::rotr32;
  while (nblocks--) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = detail::load32be(p + 4 * i);
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr32(w[i - 15], 7) ^ rotr32(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr32(w[i - 2], 17) ^ rotr32(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t S1 = rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25);
      uint32_t ch = (e & f) ^ (~e & g);
      uint32_t t1 = hh + S1 + ch + kK[i] + w[i];
      uint32_t S0 = rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22);
      uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      uint32_t t2 = S0 + maj;
      // The shift runs from hh down to a so that each variable takes its neighbour's old value; e
      // must read d before c overwrites it.
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
    p += 64;
  }
}

}  // namespace

Sha256::Sha256() : h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19},
                   len_(0), buf_{}, bufLen_(0) {}

void Sha256::update(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  // An empty span may hold a null pointer, which must not reach memcpy.
  if (n == 0) return;
  len_ += n;
  if (bufLen_ > 0) {
    size_t k = 64 - bufLen_;
    if (k > n) k = n;
    std::memcpy(buf_ + bufLen_, p, k);
    bufLen_ += k;
    p += k;
    n -= k;
    if (bufLen_ < 64) return;
    compress(h_, buf_, 1);
    bufLen_ = 0;
  }
  if (n >= 64) {
    compress(h_, p, n / 64);
    p += n / 64 * 64;
    n %= 64;
  }
  if (n > 0) {
    std::memcpy(buf_, p, n);
    bufLen_ = n;
  }
}

std::array<uint8_t, 32> Sha256::final() {
  uint64_t bits = len_ * 8;
  buf_[bufLen_++] = 0x80;
  // The length needs the last 8 bytes, so data and marker may fill at most 56. A 55-byte message
  // gives 56 and fits one block; 56 bytes give 57, so this block is zero-filled and compressed,
  // and the length goes into a second.
  if (bufLen_ > 56) {
    std::memset(buf_ + bufLen_, 0, 64 - bufLen_);
    compress(h_, buf_, 1);
    bufLen_ = 0;
  }
  std::memset(buf_ + bufLen_, 0, 56 - bufLen_);
  detail::store64be(buf_ + 56, bits);
  compress(h_, buf_, 1);
  std::array<uint8_t, 32> out;
  for (int i = 0; i < 8; ++i) detail::store32be(out.data() + 4 * i, h_[i]);
  wipe(buf_, sizeof buf_);
  wipe(h_, sizeof h_);
  bufLen_ = 0;
  return out;
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
  Sha256 s;
  s.update(data);
  return s.final();
}

}  // namespace crypto
