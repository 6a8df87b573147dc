// Ed25519 signature verification (RFC 8032, plain). Everything here is public data, so the
// scalar multiplication may take variable time; the field arithmetic is the shared one.
//
// Beyond the RFC's checks (canonical S < L, point encodings that decode) this refuses public
// keys and R values of small order: with such a key anyone can make a "valid" signature, and
// the refusal matches what libsodium, the usual signer of these messages, does.
#include "crypto/crypto.h"
#include "crypto/edwards.h"

namespace crypto {
namespace {

using namespace detail;

Fe powBytes(const Fe& b, const uint8_t e[32]) {
  Fe r = feOne();
  for (int i = 255; i >= 0; --i) {
    r = feSq(r);
    if ((e[i >> 3] >> (i & 7)) & 1) r = feMul(r, b);
  }
  return r;
}

struct Constants {
  Fe d, d2, sqrtm1;
  GeCached base[16];  // i * B
};

bool decodeWith(Ge& p, const uint8_t s[32], const Fe& d, const Fe& sqrtm1) {
  Fe y = feFromBytes(s);
  uint8_t check[32];
  feToBytes(check, y);
  uint8_t top = s[31] & 0x7f;
  if (std::memcmp(check, s, 31) != 0 || check[31] != top) return false;  // y >= p
  int sign = s[31] >> 7;
  Fe yy = feSq(y);
  Fe u = feSub(yy, feOne());
  Fe v = feAdd(feMul(d, yy), feOne());
  Fe v3 = feMul(feSq(v), v);
  Fe v7 = feMul(feSq(v3), v);
  Fe x = feMul(feMul(u, v3), fePow22523(feMul(u, v7)));
  Fe vxx = feMul(v, feSq(x));
  if (!feEqual(vxx, u)) {
    if (!feEqual(vxx, feNeg(u))) return false;
    x = feMul(x, sqrtm1);
  }
  if (feIsZero(x) && sign) return false;
  if (feIsNegative(x) != sign) x = feNeg(x);
  p.X = x;
  p.Y = y;
  p.Z = feOne();
  p.T = feMul(x, y);
  return true;
}

void encode(uint8_t s[32], const Ge& p) {
  Fe zi = feInvert(p.Z);
  Fe x = feMul(p.X, zi);
  Fe y = feMul(p.Y, zi);
  feToBytes(s, y);
  s[31] ^= uint8_t(feIsNegative(x) << 7);
}

bool isIdentity(const Ge& p) { return feIsZero(p.X) && feEqual(p.Y, p.Z); }

bool smallOrder(const Ge& p) { return isIdentity(geDbl(geDbl(geDbl(p)))); }

void table(GeCached out[16], const Ge& p, const Fe& d2) {
  Ge acc = geIdentity();
  out[0] = geCached(acc, d2);
  for (int i = 1; i < 16; ++i) {
    acc = geAdd(acc, geCached(p, d2));
    out[i] = geCached(acc, d2);
  }
}

const Constants& constants() {
  static const Constants k = [] {
    const EdCurve& e = edCurve();
    Constants c;
    c.d = e.d;
    c.d2 = e.d2;
    c.sqrtm1 = e.sqrtm1;
    table(c.base, e.base, c.d2);
    return c;
  }();
  return k;
}

// L = 2^252 + 27742317777372353535851937790883648493, as 64-bit words, least significant first.
constexpr uint64_t kL[4] = {0x5812631a5cf5d3edULL, 0x14def9dea2f79cd6ULL, 0, 0x1000000000000000ULL};

bool lessThanL(const uint64_t x[4]) {
  for (int i = 3; i >= 0; --i) {
    if (x[i] != kL[i]) return x[i] < kL[i];
  }
  return false;
}

// The 512-bit little-endian hash reduced modulo L, bit by bit (public data; a few microseconds).
void reduce512(uint8_t out[32], const uint8_t in[64]) {
  uint64_t r[4] = {0, 0, 0, 0};
  for (int i = 511; i >= 0; --i) {
    uint64_t bit = (in[i >> 3] >> (i & 7)) & 1;
    r[3] = (r[3] << 1) | (r[2] >> 63);
    r[2] = (r[2] << 1) | (r[1] >> 63);
    r[1] = (r[1] << 1) | (r[0] >> 63);
    r[0] = (r[0] << 1) | bit;
    if (!lessThanL(r)) {
      unsigned __int128 borrow = 0;
      for (int j = 0; j < 4; ++j) {
        unsigned __int128 t = (unsigned __int128)r[j] - kL[j] - (uint64_t)borrow;
        r[j] = (uint64_t)t;
        borrow = (t >> 64) & 1;
      }
    }
  }
  for (int j = 0; j < 4; ++j) store64le(out + 8 * j, r[j]);
}

int nibble(const uint8_t s[32], int i) { return (s[i >> 1] >> ((i & 1) * 4)) & 15; }

}  // namespace

namespace detail {
const EdCurve& edCurve() {
  static const EdCurve k = [] {
    EdCurve c;
    uint8_t n[32] = {};
    n[0] = 0x41;  // 121665
    n[1] = 0xdb;
    n[2] = 0x01;
    Fe num = feFromBytes(n);
    n[0] = 0x42;  // 121666
    Fe den = feFromBytes(n);
    c.d = feNeg(feMul(num, feInvert(den)));
    c.d2 = feAdd(c.d, c.d);
    uint8_t e[32];  // (p - 1) / 4 = 2^253 - 5
    std::memset(e, 0xff, 32);
    e[0] = 0xfb;
    e[31] = 0x1f;
    uint8_t two[32] = {2};
    c.sqrtm1 = powBytes(feFromBytes(two), e);
    // The base point's encoding: y = 4/5, x even.
    uint8_t b[32];
    std::memset(b, 0x66, 32);
    b[0] = 0x58;
    decodeWith(c.base, b, c.d, c.sqrtm1);
    return c;
  }();
  return k;
}
}  // namespace detail

bool ed25519Verify(const uint8_t publicKey[32], std::span<const uint8_t> message, const uint8_t signature[64]) {
  const Constants& k = constants();
  const uint8_t* rBytes = signature;
  const uint8_t* sBytes = signature + 32;
  uint64_t s[4];
  for (int j = 0; j < 4; ++j) s[j] = load64le(sBytes + 8 * j);
  if (!lessThanL(s)) return false;

  Ge a;
  if (!decodeWith(a, publicKey, k.d, k.sqrtm1) || smallOrder(a)) return false;

  Sha512 hs;
  hs.update(std::span<const uint8_t>(rBytes, 32));
  hs.update(std::span<const uint8_t>(publicKey, 32));
  hs.update(message);
  auto digest = hs.final();
  uint8_t h[32];
  reduce512(h, digest.data());

  // R' = [S]B - [h]A, compared with R by encoding.
  a.X = feNeg(a.X);
  a.T = feNeg(a.T);
  GeCached ta[16];
  table(ta, a, k.d2);
  Ge q = geIdentity();
  for (int i = 63; i >= 0; --i) {
    if (i != 63) q = geDbl(geDbl(geDbl(geDbl(q))));
    int hn = nibble(h, i), sn = nibble(sBytes, i);
    if (hn) q = geAdd(q, ta[hn]);
    if (sn) q = geAdd(q, k.base[sn]);
  }
  uint8_t check[32];
  encode(check, q);
  if (std::memcmp(check, rBytes, 32) != 0) return false;
  return !smallOrder(q);
}

}  // namespace crypto
