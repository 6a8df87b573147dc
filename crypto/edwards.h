#pragma once
// Points of the Edwards curve -x^2 + y^2 = 1 + d x^2 y^2 (birationally the Montgomery curve of
// X25519) in extended coordinates, shared by Ed25519 verification and the X25519 fixed base.
// The addition formulas are complete on this curve, so no input needs a special case.
#include "crypto/fe25519.h"

namespace crypto::detail {

struct Ge {
  Fe X, Y, Z, T;
};
struct GeCached {
  Fe YpX, YmX, Z2, T2d;
};

inline Ge geIdentity() { return Ge{feZero(), feOne(), feOne(), feZero()}; }

inline GeCached geCached(const Ge& p, const Fe& d2) {
  return GeCached{feAdd(p.Y, p.X), feSub(p.Y, p.X), feAdd(p.Z, p.Z), feMul(p.T, d2)};
}

inline Ge geAdd(const Ge& p, const GeCached& q) {
  Fe a = feMul(feSub(p.Y, p.X), q.YmX);
  Fe b = feMul(feAdd(p.Y, p.X), q.YpX);
  Fe c = feMul(p.T, q.T2d);
  Fe d = feMul(p.Z, q.Z2);
  Fe e = feSub(b, a), f = feSub(d, c), g = feAdd(d, c), h = feAdd(b, a);
  return Ge{feMul(e, f), feMul(g, h), feMul(f, g), feMul(e, h)};
}

inline Ge geDbl(const Ge& p) {
  Fe a = feSq(p.X);
  Fe b = feSq(p.Y);
  Fe zz = feSq(p.Z);
  Fe c = feAdd(zz, zz);
  Fe h = feAdd(a, b);
  Fe e = feSub(h, feSq(feAdd(p.X, p.Y)));
  Fe g = feSub(a, b);
  Fe f = feAdd(c, g);
  return Ge{feMul(e, f), feMul(g, h), feMul(f, g), feMul(e, h)};
}

// d, 2d, sqrt(-1) and the base point (y = 4/5, x even; u = 9 on the Montgomery curve).
struct EdCurve {
  Fe d, d2, sqrtm1;
  Ge base;
};
const EdCurve& edCurve();

}  // namespace crypto::detail
