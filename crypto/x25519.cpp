// X25519 (RFC 7748): the Montgomery ladder over the field of fe25519.h, or of fe64.h where the
// processor has mulx and adcx/adox (x25519_adx.cpp). The fixed base (public keys) goes through
// the Edwards form instead, with a table of multiples of the base point.
#include "crypto/crypto.h"
#include "crypto/edwards.h"
#include "crypto/fe25519.h"
#include "crypto/x25519_path.h"

namespace crypto {

using namespace detail;

namespace {

// An affine multiple of the base point as the mixed addition wants it.
struct GePre {
  Fe ypx, ymx, xy2d;
};

// table()[j][m] = (m + 1) * 256^j * B, made once (a couple of milliseconds, 30 KB).
struct BaseTable {
  GePre t[32][8];
};

const BaseTable& baseTable() {
  static const BaseTable k = [] {
    BaseTable tb;
    BaseTable* bt = &tb;
    const EdCurve& c = edCurve();
    Ge pj = c.base;
    for (int j = 0; j < 32; ++j) {
      Ge acc = pj;
      for (int m = 0; m < 8; ++m) {
        if (m > 0) acc = geAdd(acc, geCached(pj, c.d2));
        Fe zi = feInvert(acc.Z);
        Fe x = feMul(acc.X, zi), y = feMul(acc.Y, zi);
        bt->t[j][m] = GePre{feAdd(y, x), feSub(y, x), feMul(feMul(x, y), c.d2)};
      }
      for (int i = 0; i < 8; ++i) pj = geDbl(pj);
    }
    return tb;
  }();
  return k;
}

inline void feCmov(Fe& a, const Fe& b, uint64_t mask) {
  for (int i = 0; i < 5; ++i) a.v[i] ^= (a.v[i] ^ b.v[i]) & mask;
}

// digit * 256^j * B for a digit in -8..8, reading all eight entries of the row.
GePre select(const GePre row[8], int digit) {
  uint64_t neg = uint64_t(digit) >> 63;  // 1 when negative
  uint64_t mag = uint64_t((digit ^ -int64_t(neg)) + int64_t(neg));
  GePre r{feOne(), feOne(), feZero()};  // the identity
  for (uint64_t m = 0; m < 8; ++m) {
    uint64_t eq = ((mag ^ (m + 1)) - 1) >> 63;  // 1 when mag == m + 1
    feCmov(r.ypx, row[m].ypx, 0 - eq);
    feCmov(r.ymx, row[m].ymx, 0 - eq);
    feCmov(r.xy2d, row[m].xy2d, 0 - eq);
  }
  // -P: y + x and y - x change places, xy2d changes sign.
  Fe nxy = feNeg(r.xy2d);
  feCswap(r.ypx, r.ymx, neg);
  feCmov(r.xy2d, nxy, 0 - neg);
  return r;
}

// p + q with q affine (Z = 1).
Ge addPre(const Ge& p, const GePre& q) {
  Fe a = feMul(feSub(p.Y, p.X), q.ymx);
  Fe b = feMul(feAdd(p.Y, p.X), q.ypx);
  Fe c = feMul(p.T, q.xy2d);
  Fe d = feAdd(p.Z, p.Z);
  Fe e = feSub(b, a), f = feSub(d, c), g = feAdd(d, c), h = feAdd(b, a);
  return Ge{feMul(e, f), feMul(g, h), feMul(f, g), feMul(e, h)};
}

// a - b + 2p without the carry, for the ladder: there both are products (limbs below 2^52 - 38)
// and the difference goes only into products, which take limbs up to 2^54.
inline Fe feSubLazy(const Fe& a, const Fe& b) {
  Fe h;
  h.v[0] = (a.v[0] + 0xfffffffffffdaULL) - b.v[0];
  for (int i = 1; i < 5; ++i) h.v[i] = (a.v[i] + 0xffffffffffffeULL) - b.v[i];
  return h;
}

// The ladder on the radix-2^51 field, for processors without BMI2 and ADX.
void ladder51(uint8_t out[32], const uint8_t k[32], const uint8_t point[32]) {
  const Fe x1 = feFromBytes(point);
  Fe x2 = feOne(), z2 = feZero(), x3 = x1, z3 = feOne();
  uint64_t swap = 0;
  for (int t = 254; t >= 0; --t) {
    uint64_t bit = (k[t >> 3] >> (t & 7)) & 1;
    swap ^= bit;
    feCswap(x2, x3, swap);
    feCswap(z2, z3, swap);
    swap = bit;
    Fe a = feAdd(x2, z2);
    Fe aa = feSq(a);
    Fe b = feSubLazy(x2, z2);
    Fe bb = feSq(b);
    Fe e = feSubLazy(aa, bb);
    Fe c = feAdd(x3, z3);
    Fe d = feSubLazy(x3, z3);
    Fe da = feMul(d, a);
    Fe cb = feMul(c, b);
    x3 = feSq(feAdd(da, cb));
    z3 = feMul(x1, feSq(feSubLazy(da, cb)));
    x2 = feMul(aa, bb);
    z2 = feMul(e, feAdd(aa, feMulSmall(e, 121665)));
  }
  feCswap(x2, x3, swap);
  feCswap(z2, z3, swap);
  Fe r = feMul(x2, feInvert(z2));
  feToBytes(out, r);
  wipe(&x2, sizeof x2);
  wipe(&z2, sizeof z2);
  wipe(&x3, sizeof x3);
  wipe(&z3, sizeof z3);
  wipe(&r, sizeof r);
}

}  // namespace

void clampScalar(uint8_t scalar[32]) {
  scalar[0] &= 248;
  scalar[31] &= 127;
  scalar[31] |= 64;
}

bool x25519(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]) {
  uint8_t k[32];
  std::memcpy(k, scalar, 32);
  clampScalar(k);
  if (x25519OnAdx()) {
    x25519LadderAdx(out, k, point);
  } else {
    ladder51(out, k, point);
  }
  wipe(k, sizeof k);
  // An all-zero result means a low-order point; the check must not leak which byte differs.
  uint8_t any = 0;
  for (int i = 0; i < 32; ++i) any |= out[i];
  return any != 0;
}

// k * B on the Edwards curve with k in signed radix 16 (digits -8..8): the odd digits summed from
// the table, times 16, plus the even ones; then u = (Z + Y) / (Z - Y). The same u as the ladder
// from u = 9 gives, in about a third of its time.
void x25519Base(uint8_t publicKey[32], const uint8_t scalar[32]) {
  uint8_t k[32];
  std::memcpy(k, scalar, 32);
  clampScalar(k);
  int8_t e[64];
  for (int i = 0; i < 32; ++i) {
    e[2 * i] = int8_t(k[i] & 15);
    e[2 * i + 1] = int8_t(k[i] >> 4);
  }
  int carry = 0;
  for (int i = 0; i < 63; ++i) {
    int v = e[i] + carry;
    carry = (v + 8) >> 4;
    e[i] = int8_t(v - (carry << 4));
  }
  e[63] = int8_t(e[63] + carry);  // at most 8: the clamped scalar is below 2^255
  const BaseTable& bt = baseTable();
  Ge q = geIdentity();
  for (int i = 1; i < 64; i += 2) q = addPre(q, select(bt.t[i / 2], e[i]));
  q = geDbl(geDbl(geDbl(geDbl(q))));
  for (int i = 0; i < 64; i += 2) q = addPre(q, select(bt.t[i / 2], e[i]));
  Fe u = feMul(feAdd(q.Z, q.Y), feInvert(feSub(q.Z, q.Y)));
  feToBytes(publicKey, u);
  wipe(k, sizeof k);
  wipe(e, sizeof e);
  wipe(&q, sizeof q);
  wipe(&u, sizeof u);
}

}  // namespace crypto
