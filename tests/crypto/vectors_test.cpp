// Published test vectors (RFC 8439, draft-irtf-cfrg-xchacha, RFC 7748, RFC 7693, FIPS 180-4
// examples, RFC 8032) and the refusals the tunnel relies on. Runs in both builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "crypto/chacha20_simd.h"
#include "crypto/crypto.h"
#include "crypto/fe25519.h"
#include "crypto/fe64.h"
#include "crypto/x25519_path.h"

using namespace crypto;

namespace {

std::vector<uint8_t> hx(const std::string& s) {
  auto v = base::hexDecode(s);
  EXPECT_TRUE(v) << s;
  return v ? *v : std::vector<uint8_t>{};
}
std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::string hex(std::span<const uint8_t> b) { return base::hexEncode(b); }
std::vector<uint8_t> iota(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(start + i);
  return v;
}

const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";

// Every vector runs on each ChaCha20 path this processor has.
class ChaChaPaths : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    detail::chacha20ForcePath(GetParam());
    if (std::string(detail::chacha20Path()) != GetParam()) GTEST_SKIP() << GetParam() << " not available here";
  }
  void TearDown() override { detail::chacha20ForcePath(nullptr); }
};
INSTANTIATE_TEST_SUITE_P(Crypto, ChaChaPaths, ::testing::Values("portable", "sse2", "avx2", "avx512"));

// The X25519 vectors run on each field the ladder has here.
class X25519Paths : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    detail::x25519ForcePath(GetParam());
    if (std::string(detail::x25519Path()) != GetParam()) GTEST_SKIP() << GetParam() << " not available here";
  }
  void TearDown() override { detail::x25519ForcePath(nullptr); }
};
INSTANTIATE_TEST_SUITE_P(Crypto, X25519Paths, ::testing::Values("radix51", "adx"));

}  // namespace

TEST_P(ChaChaPaths, ChaCha20Rfc8439) {
  auto key = iota(32);
  auto nonce = hx("000000000000004a00000000");
  auto plain = bytes(kSunscreen);
  std::vector<uint8_t> out(plain.size());
  chacha20Xor(out, plain, key.data(), nonce.data(), 1);
  EXPECT_EQ(hex(out),
            "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b3571639d624e65152"
            "ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b40b8eedf278"
            "5e42874d");
  // In place gives the same, and xoring again gives the plain text back.
  chacha20Xor(plain, plain, key.data(), nonce.data(), 1);
  EXPECT_EQ(plain, out);
  chacha20Xor(out, out, key.data(), nonce.data(), 1);
  EXPECT_EQ(out, bytes(kSunscreen));
}

TEST_P(ChaChaPaths, AeadRfc8439) {
  auto key = iota(32, 0x80);
  auto nonce = hx("070000004041424344454647");
  auto aad = hx("50515253c0c1c2c3c4c5c6c7");
  auto plain = bytes(kSunscreen);
  std::vector<uint8_t> sealed(plain.size() + kTagSize);
  aeadSeal(sealed, plain, aad, nonce.data(), key.data());
  EXPECT_EQ(hex(sealed),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
            "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
            "86cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
  std::vector<uint8_t> back(plain.size());
  ASSERT_TRUE(aeadOpen(back, sealed, aad, nonce.data(), key.data()));
  EXPECT_EQ(back, plain);
}

TEST_P(ChaChaPaths, XaeadDraftVector) {
  auto key = iota(32, 0x80);
  auto nonce = iota(24, 0x40);
  auto aad = hx("50515253c0c1c2c3c4c5c6c7");
  auto plain = bytes(kSunscreen);
  std::vector<uint8_t> sealed(plain.size() + kTagSize);
  xaeadSeal(sealed, plain, aad, nonce.data(), key.data());
  EXPECT_EQ(hex(sealed),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54"
            "c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f6"
            "15c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
  std::vector<uint8_t> back(plain.size());
  ASSERT_TRUE(xaeadOpen(back, sealed, aad, nonce.data(), key.data()));
  EXPECT_EQ(back, plain);
}

TEST(Crypto, HChaCha20DraftVector) {
  auto key = iota(32);
  auto nonce = hx("000000090000004a0000000031415927");
  uint8_t out[32];
  hchacha20(out, key.data(), nonce.data());
  EXPECT_EQ(hex(out), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(Crypto, Poly1305Rfc8439) {
  struct Case {
    const char* key;
    std::vector<uint8_t> msg;
    const char* tag;
  } cases[] = {
      {"85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b", bytes("Cryptographic Forum Research Group"),
       "a8061dc1305136c6c22b8baf0c0127a9"},
      // Appendix A.3 #1: all-zero key and message.
      {"0000000000000000000000000000000000000000000000000000000000000000", std::vector<uint8_t>(64),
       "00000000000000000000000000000000"},
      // Appendix A.3 #5, #6, #8, #9: accumulators that need the final reduction (h reaches p and beyond).
      {"0200000000000000000000000000000000000000000000000000000000000000",
       hx("ffffffffffffffffffffffffffffffff"), "03000000000000000000000000000000"},
      {"02000000000000000000000000000000ffffffffffffffffffffffffffffffff",
       hx("02000000000000000000000000000000"), "03000000000000000000000000000000"},
      {"0100000000000000000000000000000000000000000000000000000000000000",
       hx("fffffffffffffffffffffffffffffffffbfefefefefefefefefefefefefefefe01010101010101010101010101010101"),
       "00000000000000000000000000000000"},
      {"0200000000000000000000000000000000000000000000000000000000000000",
       hx("fdffffffffffffffffffffffffffffff"), "faffffffffffffffffffffffffffffff"},
  };
  for (auto& c : cases) {
    uint8_t tag[16];
    poly1305(tag, c.msg, hx(c.key).data());
    EXPECT_EQ(hex(tag), c.tag) << c.key;
  }
}

// The wide paths against the portable block function on every length across several groups,
// from an odd address, across the 32-bit counter wrap, and without a byte written past the end
// (the AVX-512 path stores partial groups through masks). Runs under Wine too, where the
// libsodium comparison does not.
TEST_P(ChaChaPaths, AgreesWithPortableOnEveryLength) {
  auto key = iota(32, 3);
  auto nonce = hx("000000090000004a00000000");
  auto plain = iota(2 * 1024 + 200 + 1, 5);
  for (uint32_t counter : {1u, 0xFFFFFFF5u}) {
    for (size_t len = 0; len + 1 <= plain.size(); ++len) {
      std::span<const uint8_t> in(plain.data() + 1, len);
      std::vector<uint8_t> want(len), got(len + 1 + 64, 0xEE);
      detail::chacha20ForcePath("portable");
      chacha20Xor(want, in, key.data(), nonce.data(), counter);
      std::vector<uint8_t> sealedWant(len + kTagSize), sealedGot(len + kTagSize);
      aeadSeal(sealedWant, in, {}, nonce.data(), key.data());
      detail::chacha20ForcePath(GetParam());
      chacha20Xor(std::span<uint8_t>(got.data() + 1, len), in, key.data(), nonce.data(), counter);
      ASSERT_TRUE(std::equal(want.begin(), want.end(), got.begin() + 1)) << "length " << len << " counter " << counter;
      ASSERT_EQ(got[0], 0xEE) << "written before the start, length " << len;
      ASSERT_EQ(std::vector<uint8_t>(got.begin() + 1 + len, got.end()), std::vector<uint8_t>(64, 0xEE))
          << "written past the end, length " << len;
      aeadSeal(sealedGot, in, {}, nonce.data(), key.data());
      ASSERT_EQ(sealedGot, sealedWant) << "seal, length " << len;
      if (counter != 1) continue;
      // The AEAD from odd addresses into guarded buffers, then opened in place.
      auto aad = iota(len % 37, 9);
      aeadSeal(sealedWant, in, aad, nonce.data(), key.data());
      std::vector<uint8_t> box(1 + len + kTagSize + 64, 0xEE);
      std::span<uint8_t> sealedOdd(box.data() + 1, len + kTagSize);
      aeadSeal(sealedOdd, in, aad, nonce.data(), key.data());
      ASSERT_TRUE(std::equal(sealedWant.begin(), sealedWant.end(), sealedOdd.begin())) << "odd seal, length " << len;
      ASSERT_EQ(box[0], 0xEE) << "seal wrote before the start, length " << len;
      ASSERT_EQ(std::vector<uint8_t>(box.begin() + 1 + len + kTagSize, box.end()), std::vector<uint8_t>(64, 0xEE))
          << "seal wrote past the end, length " << len;
      ASSERT_TRUE(aeadOpen(std::span<uint8_t>(box.data() + 1, len), sealedOdd, aad, nonce.data(), key.data()))
          << "open in place, length " << len;
      ASSERT_TRUE(std::equal(in.begin(), in.end(), box.begin() + 1)) << "open in place, length " << len;
      ASSERT_TRUE(std::equal(sealedWant.begin() + len, sealedWant.end(), box.begin() + 1 + len))
          << "open touched the tag, length " << len;
    }
  }
}

TEST_P(ChaChaPaths, AeadRefusesEveryTamperingAndZeroesOutput) {
  auto key = iota(32, 7);
  uint8_t nonce[12];
  counterNonce(nonce, 0x0102030405060708ULL);
  EXPECT_EQ(hex(std::span<const uint8_t>(nonce, 12)), "000000000807060504030201");
  auto aad = bytes("header");
  auto plain = iota(300, 1);
  std::vector<uint8_t> sealed(plain.size() + kTagSize);
  aeadSeal(sealed, plain, aad, nonce, key.data());

  auto expectRefused = [&](std::vector<uint8_t> s, std::vector<uint8_t> a, const uint8_t* n, const uint8_t* k,
                           const char* what) {
    std::vector<uint8_t> out(s.size() - kTagSize, 0xAA);
    EXPECT_FALSE(aeadOpen(out, s, a, n, k)) << what;
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0)) << what;
  };
  for (size_t pos : {size_t(0), size_t(150), plain.size() - 1, plain.size(), sealed.size() - 1}) {
    auto s = sealed;
    s[pos] ^= 0x01;
    expectRefused(s, aad, nonce, key.data(), pos < plain.size() ? "ciphertext bit" : "tag bit");
  }
  auto a2 = aad;
  a2[0] ^= 0x80;
  expectRefused(sealed, a2, nonce, key.data(), "aad");
  expectRefused(sealed, {}, nonce, key.data(), "aad dropped");
  uint8_t n2[12];
  counterNonce(n2, 0x0102030405060709ULL);
  expectRefused(sealed, aad, n2, key.data(), "nonce");
  auto k2 = key;
  k2[31] ^= 1;
  expectRefused(sealed, aad, nonce, k2.data(), "key");
  auto shorter = sealed;
  shorter.pop_back();
  expectRefused(shorter, aad, nonce, key.data(), "truncated");

  std::vector<uint8_t> tiny(15), out(1, 0xAA);
  EXPECT_FALSE(aeadOpen(out, tiny, aad, nonce, key.data()));
  EXPECT_EQ(out[0], 0);

  // In place: the engine decrypts inside the received packet.
  auto inplace = sealed;
  ASSERT_TRUE(aeadOpen(std::span<uint8_t>(inplace.data(), plain.size()), inplace, aad, nonce, key.data()));
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), inplace.begin()));
  auto buf = plain;
  buf.resize(plain.size() + kTagSize);
  aeadSeal(buf, std::span<const uint8_t>(buf.data(), plain.size()), aad, nonce, key.data());
  EXPECT_EQ(buf, sealed);

  // The empty message still authenticates the aad.
  std::vector<uint8_t> tagOnly(kTagSize);
  aeadSeal(tagOnly, {}, aad, nonce, key.data());
  std::vector<uint8_t> none;
  EXPECT_TRUE(aeadOpen(none, tagOnly, aad, nonce, key.data()));
  tagOnly[3] ^= 4;
  EXPECT_FALSE(aeadOpen(none, tagOnly, aad, nonce, key.data()));
}

TEST(Crypto, XaeadRefusesTampering) {
  auto key = iota(32, 3);
  auto nonce = iota(24, 9);
  auto plain = iota(100);
  std::vector<uint8_t> sealed(plain.size() + kTagSize), out(plain.size(), 0xAA);
  xaeadSeal(sealed, plain, {}, nonce.data(), key.data());
  for (size_t i : {size_t(0), size_t(15), size_t(16), size_t(23)}) {
    auto n = nonce;
    n[i] ^= 1;  // both the HChaCha20 part and the tail of the nonce matter
    EXPECT_FALSE(xaeadOpen(out, sealed, {}, n.data(), key.data())) << i;
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0));
  }
  EXPECT_TRUE(xaeadOpen(out, sealed, {}, nonce.data(), key.data()));
  EXPECT_EQ(out, plain);
}

TEST_P(X25519Paths, X25519Rfc7748) {
  struct Case {
    const char *scalar, *point, *out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Alice's and Bob's exchange (section 6.1).
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (auto& c : cases) {
    uint8_t out[32];
    EXPECT_TRUE(x25519(out, hx(c.scalar).data(), hx(c.point).data()));
    EXPECT_EQ(hex(out), c.out) << c.scalar;
  }
  uint8_t pub[32];
  x25519Base(pub, hx("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a").data());
  EXPECT_EQ(hex(pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  x25519Base(pub, hx("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb").data());
  EXPECT_EQ(hex(pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
}

// The fixed base (a table on the Edwards form) against the ladder from u = 9, on scalars whose
// signed digits hit the table's edges: all zero, all eight, all negative, carries through.
TEST_P(X25519Paths, X25519BaseAgreesWithLadder) {
  const char* scalars[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "8888888888888888888888888888888888888888888888888888888888888888",
      "7777777777777777777777777777777777777777777777777777777777777777",
      "9999999999999999999999999999999999999999999999999999999999999999",
      "f8ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0800000000000000000000000000000000000000000000000000000000000040",
  };
  static const uint8_t nine[32] = {9};
  for (const char* s : scalars) {
    uint8_t a[32], b[32];
    x25519Base(a, hx(s).data());
    ASSERT_TRUE(x25519(b, hx(s).data(), nine));
    EXPECT_EQ(hex(a), hex(b)) << s;
  }
  std::vector<uint8_t> k = iota(32, 1);
  for (int i = 0; i < 64; ++i) {
    uint8_t a[32], b[32];
    x25519Base(a, k.data());
    x25519(b, k.data(), nine);
    ASSERT_EQ(hex(a), hex(b)) << hex(k);
    std::memcpy(k.data(), b, 32);
  }
}

TEST_P(X25519Paths, X25519IteratedRfc7748) {
  uint8_t k[32] = {9}, u[32] = {9}, r[32];
  for (int i = 1; i <= 1000; ++i) {
    x25519(r, k, u);
    std::memcpy(u, k, 32);
    std::memcpy(k, r, 32);
    if (i == 1) {
      EXPECT_EQ(hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST_P(X25519Paths, X25519RefusesLowOrderPointsAndMasksTopBit) {
  auto scalar = hx("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  for (const char* p : {
           "0000000000000000000000000000000000000000000000000000000000000000",  // order 2... and the identity
           "0100000000000000000000000000000000000000000000000000000000000000",  // order 4
           "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
           "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
           "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p, that is 0
           "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1, that is 1
       }) {
    uint8_t out[32];
    EXPECT_FALSE(x25519(out, scalar.data(), hx(p).data())) << p;
  }
  auto point = hx("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  uint8_t a[32], b[32];
  x25519(a, scalar.data(), point.data());
  point[31] |= 0x80;
  x25519(b, scalar.data(), point.data());
  EXPECT_EQ(hex(a), hex(b));

  uint8_t s[32];
  std::memset(s, 0xff, 32);
  clampScalar(s);
  EXPECT_EQ(s[0], 0xf8);
  EXPECT_EQ(s[31], 0x7f);
}

// The radix-2^64 field against the radix-2^51 one on values whose limbs sit at the carry edges
// (0, 19, 38, 2^63, 2^64 - 38, 2^64 - 1 ...), where a dropped or misrouted carry shows: near p,
// between p and 2^255, and from 2^255 to 2^256 - 1 (the top bit set: that field keeps values
// below 2^256 only, so its outputs, which feed its next operation, go there too).
TEST(Crypto, Fe64AgreesWithRadix51AtCarryEdges) {
  using namespace detail;
  if (!adxUsable()) GTEST_SKIP() << "no BMI2 and ADX here";
  auto ref = [](const Fe64& a) {
    uint8_t b[32];
    std::memcpy(b, a.v, 32);
    Fe f = feFromBytes(b);  // drops bit 255, worth 19
    return a.v[3] >> 63 ? feAdd(f, Fe{{19, 0, 0, 0, 0}}) : f;
  };
  auto enc64 = [](const Fe64& a) {
    uint8_t b[32];
    fe64ToBytes(b, a);
    return hex(b);
  };
  auto enc51 = [](const Fe& a) {
    uint8_t b[32];
    feToBytes(b, a);
    return hex(b);
  };
  auto show = [](const Fe64& a) {
    uint8_t b[32];
    std::memcpy(b, a.v, 32);
    return hex(b);
  };
  const uint64_t m = ~uint64_t(0), top = uint64_t(1) << 63;
  std::vector<Fe64> named = {
      {{0, 0, 0, 0}},          {{1, 0, 0, 0}},        {{37, 0, 0, 0}},     {{38, 0, 0, 0}},
      {{m - 19, m, m, m >> 1}},  // p - 1
      {{m - 18, m, m, m >> 1}},  // p
      {{m - 17, m, m, m >> 1}},  // p + 1
      {{m, m, m, m >> 1}},       // 2^255 - 1
      {{0, 0, 0, top}},          // 2^255
      {{m - 38, m, m, m}},       // 2p - 1
      {{m - 37, m, m, m}},       // 2p
      {{m - 36, m, m, m}},       // 2p + 1
      {{m, m, m, m}},            // 2^256 - 1
      {{m, 0, m, 0}},          {{0, m, 0, m}},        {{m, m, m, 0}},      {{0, 0, 0, m}},
  };
  const uint64_t limbs[] = {0, 1, 2, 18, 19, 20, 37, 38, 39, top - 1, top, m - 38, m - 37, m - 19, m - 18, m - 1, m};
  std::mt19937_64 rng(0x6665363421ULL);
  auto pick = [&] {
    Fe64 f;
    for (auto& l : f.v) {
      size_t i = rng() % (std::size(limbs) + 1);
      l = i < std::size(limbs) ? limbs[i] : rng();
    }
    return f;
  };
  std::vector<std::pair<Fe64, Fe64>> pairs;
  for (auto& a : named)
    for (auto& b : named) pairs.push_back({a, b});
  for (int i = 0; i < 30000; ++i) pairs.push_back({pick(), pick()});
  for (auto& [a, b] : pairs) {
    const Fe fa = ref(a), fb = ref(b);
    const std::string at = show(a) + " " + show(b);
    ASSERT_EQ(enc64(a), enc51(fa)) << "encoding " << at;
    ASSERT_EQ(enc64(fe64Add(a, b)), enc51(feAdd(fa, fb))) << "add " << at;
    ASSERT_EQ(enc64(fe64Sub(a, b)), enc51(feSub(fa, fb))) << "sub " << at;
    ASSERT_EQ(enc64(fe64Mul(a, b)), enc51(feMul(fa, fb))) << "mul " << at;
    ASSERT_EQ(enc64(fe64Sq(a)), enc51(feSq(fa))) << "square " << at;
    ASSERT_EQ(enc64(fe64MulSmallAdd(a, 121665, b)), enc51(feAdd(fb, feMulSmall(fa, 121665)))) << "121665 " << at;
  }
  for (auto& a : named) ASSERT_EQ(enc64(fe64Invert(a)), enc51(feInvert(ref(a)))) << "invert " << show(a);
}

TEST(Crypto, Blake2sRfc7693) {
  uint8_t out[32];
  blake2s(out, 32, bytes("abc"));
  EXPECT_EQ(hex(out), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // The keyed known answers of the BLAKE2 reference package (key 00..1f, message 00..n-1).
  blake2s(out, 32, {}, iota(32));
  EXPECT_EQ(hex(out), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
  blake2s(out, 32, iota(255), iota(32));
  EXPECT_EQ(hex(out), "3fb735061abc519dfe979e54c1ee5bfad0a9d858b3315bad34bde999efd724dd");
  // WireGuard's initial chaining key.
  blake2s(out, 32, bytes("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"));
  EXPECT_EQ(hex(out), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
}

// RFC 7693 Appendix E: output lengths 16..32, keyed and unkeyed, lengths around the block size.
TEST(Crypto, Blake2sSelfTestRfc7693) {
  auto seq = [](size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    uint32_t a = 0xDEAD4BAD * seed, b = 1;
    for (size_t i = 0; i < n; ++i) {
      uint32_t t = a + b;
      a = b;
      b = t;
      out[i] = uint8_t(t >> 24);
    }
    return out;
  };
  Blake2s all;
  for (size_t outLen : {16, 20, 28, 32}) {
    for (size_t inLen : {0, 3, 64, 65, 255, 1024}) {
      auto in = seq(inLen, uint32_t(inLen));
      uint8_t md[32];
      blake2s(md, outLen, in);
      all.update(std::span<const uint8_t>(md, outLen));
      auto key = seq(outLen, uint32_t(outLen));
      blake2s(md, outLen, in, key);
      all.update(std::span<const uint8_t>(md, outLen));
    }
  }
  uint8_t res[32];
  all.final(res);
  EXPECT_EQ(hex(res), "6a411f08ce25adcdfb02aba641451cec53c598b24f4fc787fbdc88797f4c1dfe");
}

TEST(Crypto, Blake2sStreamingMatchesOneShot) {
  auto data = iota(1000, 5);
  uint8_t whole[32];
  blake2s(whole, 32, data, iota(16));
  for (size_t step : {1, 63, 64, 65, 500}) {
    Blake2s b(32, iota(16));
    for (size_t off = 0; off < data.size(); off += step)
      b.update(std::span<const uint8_t>(data).subspan(off, std::min(step, data.size() - off)));
    uint8_t part[32];
    b.final(part);
    EXPECT_EQ(hex(part), hex(whole)) << step;
  }
}

// Values from Python's hmac module over hashlib.blake2s.
TEST(Crypto, HmacAndKdfBlake2s) {
  uint8_t out[32];
  hmacBlake2s(out, bytes("key"), bytes("The quick brown fox jumps over the lazy dog"));
  EXPECT_EQ(hex(out), "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0");
  hmacBlake2s(out, iota(100), bytes("data"));  // a key longer than the block is hashed first
  EXPECT_EQ(hex(out), "2624e61dfe9fcc84d3137a317c171ced634ef3fcd2fa3f5515940906f4e38c48");

  const char* want[3] = {"d49ec1ae587b690ec2d4c38d1802dd052d26ab3338bc0b665629ece5dfc61ae1",
                         "46d705e3e5cbc140bbfdf613d3733a0c3905bf21d5e1b34213c5a2a883b10553",
                         "17e6966e3a04136a899866a1650d1a323fdcdcb19956e0e97c6be5291850b302"};
  auto ck = iota(32);
  for (size_t n = 1; n <= 3; ++n) {
    std::vector<Key> outs(n);
    kdf(outs, ck.data(), bytes("input keying material"));
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(hex(outs[i]), want[i]) << n << " outputs";
  }
}

TEST(Crypto, Sha256AndSha512Fips180) {
  std::string million(1000000, 'a');
  struct Case {
    std::string msg;
    const char *s256, *s512;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a"
       "538327af927da3e"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a"
       "9ac94fa54ca49f"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e"
       "4eadb217ad8cc09b"},
  };
  for (auto& c : cases) {
    auto m = bytes(c.msg);
    EXPECT_EQ(hex(sha256(m)), c.s256) << c.msg.size();
    EXPECT_EQ(hex(sha512(m)), c.s512) << c.msg.size();
  }
  EXPECT_EQ(hex(sha256(bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hex(sha512(bytes("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopq"
                             "rlmnopqrsmnopqrstnopqrstu"))),
            "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd"
            "26545e96e55b874be909");
  // Streaming in odd pieces across the block boundaries.
  auto m = bytes(million.substr(0, 1000));
  Sha256 a;
  Sha512 b;
  for (size_t off = 0; off < m.size(); off += 37) {
    auto piece = std::span<const uint8_t>(m).subspan(off, std::min<size_t>(37, m.size() - off));
    a.update(piece);
    b.update(piece);
  }
  EXPECT_EQ(hex(a.final()), hex(sha256(m)));
  EXPECT_EQ(hex(b.final()), hex(sha512(m)));
}

namespace {
struct EdCase {
  const char *pub, *msg, *sig;
};
const EdCase kEd[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
     "5141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb0"
     "0d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc0"
     "27beceea1ec40a"},
};
}  // namespace

TEST(Crypto, Ed25519Rfc8032) {
  for (auto& c : kEd) {
    auto pub = hx(c.pub), msg = hx(c.msg), sig = hx(c.sig);
    EXPECT_TRUE(ed25519Verify(pub.data(), msg, sig.data())) << c.pub;
    auto m2 = msg;
    m2.push_back(0);
    EXPECT_FALSE(ed25519Verify(pub.data(), m2, sig.data())) << "longer message";
    for (size_t i : {size_t(0), size_t(31), size_t(32), size_t(63)}) {
      auto s2 = sig;
      s2[i] ^= 0x01;
      EXPECT_FALSE(ed25519Verify(pub.data(), msg, s2.data())) << "signature byte " << i;
    }
    auto p2 = pub;
    p2[5] ^= 0x10;
    EXPECT_FALSE(ed25519Verify(p2.data(), msg, sig.data())) << "other key";
  }
}

TEST(Crypto, Ed25519RefusesMalleableAndMalformed) {
  auto pub = hx(kEd[1].pub), msg = hx(kEd[1].msg), sig = hx(kEd[1].sig);
  // S + L verifies under the plain group equation but is not the canonical S.
  const uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                         0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  auto big = sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned t = big[32 + i] + L[i] + carry;
    big[32 + i] = uint8_t(t);
    carry = t >> 8;
  }
  EXPECT_FALSE(ed25519Verify(pub.data(), msg, big.data())) << "S + L";
  auto sl = sig;
  std::memcpy(sl.data() + 32, L, 32);
  EXPECT_FALSE(ed25519Verify(pub.data(), msg, sl.data())) << "S = L";

  // Keys that are not points: y = 2 has no x; y = p is not canonical.
  uint8_t noPoint[32] = {2};
  EXPECT_FALSE(ed25519Verify(noPoint, msg, sig.data()));
  auto nonCanonical = hx("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  EXPECT_FALSE(ed25519Verify(nonCanonical.data(), msg, sig.data()));

  // The identity as key, R = identity and S = 0 satisfy the equation for every message.
  uint8_t identity[32] = {1};
  uint8_t forged[64] = {1};
  EXPECT_FALSE(ed25519Verify(identity, msg, forged));
}

TEST(Crypto, RandomAndHelpers) {
  std::vector<uint8_t> a(64), b(64);
  ASSERT_TRUE(randomBytes(a));
  ASSERT_TRUE(randomBytes(b));
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<uint8_t>(64, 0));
  EXPECT_TRUE(randomBytes({}));
  EXPECT_TRUE(equalConstantTime(a.data(), a.data(), a.size()));
  auto c = a;
  c[63] ^= 1;
  EXPECT_FALSE(equalConstantTime(a.data(), c.data(), c.size()));
  EXPECT_TRUE(equalConstantTime(a.data(), c.data(), 0));
  wipe(c.data(), c.size());
  EXPECT_EQ(c, std::vector<uint8_t>(64, 0));
}
