// Differential tests: our primitives against libsodium (and BLAKE2s/HMAC against Python's
// hashlib and hmac) on random inputs of every length from 0 to 4096 bytes, on each ChaCha20
// path this processor has. Linux only.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "tests/support/temp_dir.h"
#include "crypto/chacha20_simd.h"
#include "crypto/crypto.h"
#include "crypto/x25519_path.h"

using namespace crypto;

namespace {

std::mt19937_64& rng() {
  static std::mt19937_64 r(0x6b7661726e656cULL);
  return r;
}
std::vector<uint8_t> rnd(size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng()());
  return v;
}
size_t below(size_t n) { return n ? size_t(rng()() % n) : 0; }
// libsodium declares some pointers non-null even for empty buffers.
uint8_t* nn(std::vector<uint8_t>& v) {
  static uint8_t dummy[1];
  return v.empty() ? dummy : v.data();
}

class Sodium : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

class SodiumPaths : public Sodium, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    detail::chacha20ForcePath(GetParam());
    if (std::string(detail::chacha20Path()) != GetParam()) GTEST_SKIP() << GetParam() << " not available here";
  }
  void TearDown() override { detail::chacha20ForcePath(nullptr); }
};
INSTANTIATE_TEST_SUITE_P(Crypto, SodiumPaths, ::testing::Values("portable", "sse2", "avx2", "avx512"));

class SodiumX25519Paths : public Sodium, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    detail::x25519ForcePath(GetParam());
    if (std::string(detail::x25519Path()) != GetParam()) GTEST_SKIP() << GetParam() << " not available here";
  }
  void TearDown() override { detail::x25519ForcePath(nullptr); }
};
INSTANTIATE_TEST_SUITE_P(Crypto, SodiumX25519Paths, ::testing::Values("radix51", "adx"));

}  // namespace

TEST_P(SodiumPaths, AeadEveryLength) {
  for (size_t len = 0; len <= 4096; ++len) {
    auto key = rnd(32), nonce = rnd(12), plain = rnd(len), aad = rnd(below(80));
    std::vector<uint8_t> ours(len + kTagSize), theirs(len + kTagSize);
    aeadSeal(ours, plain, aad, nonce.data(), key.data());
    unsigned long long clen = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(theirs.data(), &clen, plain.data(), len, aad.data(), aad.size(), nullptr,
                                              nonce.data(), key.data());
    ASSERT_EQ(ours, theirs) << "seal, length " << len;
    std::vector<uint8_t> back(len);
    ASSERT_TRUE(aeadOpen(back, theirs, aad, nonce.data(), key.data())) << len;
    ASSERT_EQ(back, plain) << "open, length " << len;
    theirs[below(theirs.size())] ^= uint8_t(1 << below(8));
    ASSERT_FALSE(aeadOpen(back, theirs, aad, nonce.data(), key.data())) << "tampered, length " << len;
  }
}

TEST_P(SodiumPaths, XaeadAndChaCha20EveryLength) {
  for (size_t len = 0; len <= 4096; ++len) {
    auto key = rnd(32), nonce = rnd(24), plain = rnd(len), aad = rnd(below(40));
    std::vector<uint8_t> ours(len + kTagSize), theirs(len + kTagSize);
    xaeadSeal(ours, plain, aad, nonce.data(), key.data());
    unsigned long long clen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(theirs.data(), &clen, plain.data(), len, aad.data(), aad.size(),
                                               nullptr, nonce.data(), key.data());
    ASSERT_EQ(ours, theirs) << "xseal, length " << len;
    std::vector<uint8_t> back(len);
    ASSERT_TRUE(xaeadOpen(back, theirs, aad, nonce.data(), key.data()));
    ASSERT_EQ(back, plain);

    // Raw ChaCha20 from an arbitrary starting block (kept clear of the 32-bit wrap).
    uint32_t counter = uint32_t(rng()() % 0xFFFF0000u);
    std::vector<uint8_t> a(len), b(len);
    chacha20Xor(a, plain, key.data(), nonce.data(), counter);
    crypto_stream_chacha20_ietf_xor_ic(nn(b), nn(plain), len, nonce.data(), counter, key.data());
    ASSERT_EQ(a, b) << "chacha20, length " << len << " counter " << counter;
  }
}

TEST_P(SodiumPaths, Poly1305AndHChaCha20) {
  for (size_t len = 0; len <= 4096; ++len) {
    auto key = rnd(32), msg = rnd(len);
    uint8_t a[16], b[16];
    poly1305(a, msg, key.data());
    crypto_onetimeauth_poly1305(b, msg.data(), len, key.data());
    ASSERT_EQ(0, std::memcmp(a, b, 16)) << "poly1305, length " << len;
  }
  // Keys and messages of all ones drive the accumulator to its largest values.
  for (size_t len : {16, 32, 1024, 4096}) {
    std::vector<uint8_t> key(32, 0xff), msg(len, 0xff);
    uint8_t a[16], b[16];
    poly1305(a, msg, key.data());
    crypto_onetimeauth_poly1305(b, msg.data(), len, key.data());
    ASSERT_EQ(0, std::memcmp(a, b, 16)) << "poly1305 all ones, length " << len;
  }
  for (int i = 0; i < 500; ++i) {
    auto key = rnd(32), nonce = rnd(16);
    uint8_t a[32], b[32];
    hchacha20(a, key.data(), nonce.data());
    crypto_core_hchacha20(b, nonce.data(), key.data(), nullptr);
    ASSERT_EQ(0, std::memcmp(a, b, 32));
  }
}

TEST_F(Sodium, ShaEveryLengthAndStreaming) {
  for (size_t len = 0; len <= 4096; ++len) {
    auto msg = rnd(len);
    uint8_t b256[32], b512[64];
    crypto_hash_sha256(b256, msg.data(), len);
    crypto_hash_sha512(b512, msg.data(), len);
    ASSERT_EQ(0, std::memcmp(sha256(msg).data(), b256, 32)) << len;
    ASSERT_EQ(0, std::memcmp(sha512(msg).data(), b512, 64)) << len;
    Sha256 s256;
    Sha512 s512;
    for (size_t off = 0; off < len;) {
      size_t k = std::min(len - off, 1 + below(300));
      s256.update(std::span<const uint8_t>(msg).subspan(off, k));
      s512.update(std::span<const uint8_t>(msg).subspan(off, k));
      off += k;
    }
    ASSERT_EQ(0, std::memcmp(s256.final().data(), b256, 32)) << "streamed " << len;
    ASSERT_EQ(0, std::memcmp(s512.final().data(), b512, 64)) << "streamed " << len;
  }
}

TEST_P(SodiumX25519Paths, X25519RandomScalarsAndPoints) {
  for (int i = 0; i < 3000; ++i) {
    auto scalar = rnd(32), point = rnd(32);
    uint8_t a[32], b[32];
    bool ours = x25519(a, scalar.data(), point.data());
    bool theirs = crypto_scalarmult_curve25519(b, scalar.data(), point.data()) == 0;
    ASSERT_EQ(ours, theirs);
    if (ours) {
      ASSERT_EQ(0, std::memcmp(a, b, 32)) << i;
    }
    x25519Base(a, scalar.data());
    crypto_scalarmult_curve25519_base(b, scalar.data());
    ASSERT_EQ(0, std::memcmp(a, b, 32)) << "base " << i;
  }
  // Both sides of an exchange agree, as a handshake needs.
  for (int i = 0; i < 100; ++i) {
    auto sa = rnd(32), sb = rnd(32);
    uint8_t pa[32], pb[32], ka[32], kb[32];
    x25519Base(pa, sa.data());
    x25519Base(pb, sb.data());
    ASSERT_TRUE(x25519(ka, sa.data(), pb));
    ASSERT_TRUE(x25519(kb, sb.data(), pa));
    ASSERT_EQ(0, std::memcmp(ka, kb, 32));
  }
}

// Points whose limbs sit at the carry edges (all ones, near p, the top bit set, non-canonical
// u from p to 2^255 - 1) with random and extreme scalars.
TEST_P(SodiumX25519Paths, X25519EdgePoints) {
  const uint64_t m = ~uint64_t(0), top = uint64_t(1) << 63;
  const uint64_t limbs[] = {0, 1, 19, 38, top - 1, top, m - 38, m - 37, m - 19, m - 18, m - 17, m};
  std::vector<std::vector<uint8_t>> scalars = {std::vector<uint8_t>(32, 0xff), std::vector<uint8_t>(32, 0)};
  for (int i = 0; i < 4000; ++i) {
    uint64_t l[4];
    for (auto& x : l) {
      size_t k = below(std::size(limbs) + 1);
      x = k < std::size(limbs) ? limbs[k] : rng()();
    }
    uint8_t point[32];
    std::memcpy(point, l, 32);
    auto scalar = i < 2 * int(scalars.size()) ? scalars[size_t(i) % scalars.size()] : rnd(32);
    uint8_t a[32], b[32];
    bool ours = x25519(a, scalar.data(), point);
    bool theirs = crypto_scalarmult_curve25519(b, scalar.data(), point) == 0;
    ASSERT_EQ(ours, theirs) << base::hexEncode(point);
    if (ours) {
      ASSERT_EQ(0, std::memcmp(a, b, 32)) << base::hexEncode(point) << " " << base::hexEncode(scalar);
    }
  }
}

TEST_F(Sodium, Ed25519AgreesOnValidAndMangledSignatures) {
  for (int i = 0; i < 600; ++i) {
    uint8_t pk[32], sk[64], sig[64];
    crypto_sign_keypair(pk, sk);
    auto msg = rnd(below(600));
    crypto_sign_detached(sig, nullptr, msg.data(), msg.size(), sk);
    ASSERT_TRUE(ed25519Verify(pk, msg, sig)) << i;
    // One random change to the key, the signature or the message: both must give the same answer.
    int what = int(below(3));
    if (what == 0) pk[below(32)] ^= uint8_t(1 << below(8));
    if (what == 1) sig[below(64)] ^= uint8_t(1 << below(8));
    if (what == 2) {
      if (msg.empty()) msg.push_back(0);
      msg[below(msg.size())] ^= uint8_t(1 << below(8));
    }
    bool theirs = crypto_sign_verify_detached(sig, msg.data(), msg.size(), pk) == 0;
    ASSERT_EQ(ed25519Verify(pk, msg, sig), theirs) << i << " change " << what;
  }
}

namespace {
// Runs a Python script over one input file and returns its output lines.
std::vector<std::string> python(const std::string& script, const std::string& input) {
  testing_support::TempDir dir;
  std::string in = dir.file("in.txt"), code = dir.file("ref.py");
  std::ofstream(in) << input;
  std::ofstream(code) << script;
  std::string cmd = "python3 " + code + " " + in;
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<std::string> lines;
  if (!p) return lines;
  char buf[256];
  std::string cur;
  while (std::fgets(buf, sizeof buf, p)) {
    cur += buf;
    if (!cur.empty() && cur.back() == '\n') {
      cur.pop_back();
      lines.push_back(cur);
      cur.clear();
    }
  }
  pclose(p);
  return lines;
}
}  // namespace

TEST(CryptoPython, Blake2sHmacAndKdfMatchHashlib) {
  const char* script = R"(import sys, hashlib, hmac
for line in open(sys.argv[1]):
    kind, a, b, c = line.split()
    a, b = bytes.fromhex(a if a != '-' else ''), bytes.fromhex(b if b != '-' else '')
    if kind == 'b2s':
        print(hashlib.blake2s(b, key=a, digest_size=int(c)).hexdigest())
    elif kind == 'hmac':
        print(hmac.new(a, b, hashlib.blake2s).hexdigest())
    else:
        t0 = hmac.new(a, b, hashlib.blake2s).digest()
        t, out = b'', []
        for i in range(1, int(c) + 1):
            t = hmac.new(t0, t + bytes([i]), hashlib.blake2s).digest()
            out.append(t.hex())
        print(''.join(out))
)";
  std::string input;
  std::vector<std::string> want;
  auto h = [](const std::vector<uint8_t>& v) { return v.empty() ? std::string("-") : base::hexEncode(v); };
  for (size_t len = 0; len <= 4096; ++len) {
    // Each length once unkeyed at 32 bytes, once keyed at a random output size.
    for (int keyed = 0; keyed < 2; ++keyed) {
      auto data = rnd(len), key = keyed ? rnd(1 + below(32)) : std::vector<uint8_t>{};
      size_t outLen = keyed ? 1 + below(32) : 32;
      uint8_t out[32];
      if (keyed && len % 3 == 0) {
        Blake2s b(outLen, key);  // streamed in random pieces
        for (size_t off = 0; off < len;) {
          size_t k = std::min(len - off, 1 + below(130));
          b.update(std::span<const uint8_t>(data).subspan(off, k));
          off += k;
        }
        b.final(out);
      } else {
        blake2s(out, outLen, data, key);
      }
      input += "b2s " + h(key) + " " + h(data) + " " + std::to_string(outLen) + "\n";
      want.push_back(base::hexEncode(std::span<const uint8_t>(out, outLen)));
    }
  }
  for (int i = 0; i < 300; ++i) {
    auto key = rnd(below(100)), data = rnd(below(300));
    uint8_t out[32];
    hmacBlake2s(out, key, data);
    input += "hmac " + h(key) + " " + h(data) + " 0\n";
    want.push_back(base::hexEncode(std::span<const uint8_t>(out, 32)));
    size_t n = 1 + below(3);
    auto ck = rnd(32);
    std::vector<Key> outs(n);
    kdf(outs, ck.data(), data);
    std::string all;
    for (auto& k : outs) all += base::hexEncode(k);
    input += "kdf " + h(ck) + " " + h(data) + " " + std::to_string(n) + "\n";
    want.push_back(all);
  }
  auto got = python(script, input);
  ASSERT_EQ(got.size(), want.size()) << "python3 did not answer every line";
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "line " << i;
}
