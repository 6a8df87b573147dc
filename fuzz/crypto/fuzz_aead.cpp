// ChaCha20-Poly1305 and XChaCha20-Poly1305 against libsodium: seal, open of the fuzzer's own
// bytes as a sealed message, and open after a one-bit change.
#include "fuzz/crypto/reader.h"
#include "crypto/crypto.h"

using namespace crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::sodiumReady();
  fuzzing::Reader r{data, size};
  uint8_t mode = r.byte();
  fuzzing::pickPath(mode >> 1);
  bool x = mode & 1;
  auto key = r.take(32);
  auto nonce = r.take(x ? 24 : 12);
  auto aad = r.take(r.byte() % 64);
  auto plain = r.rest();
  size_t n = plain.size();
  unsigned long long len = 0;

  std::vector<uint8_t> ours(n + kTagSize), theirs(n + kTagSize);
  if (x) {
    xaeadSeal(ours, plain, aad, nonce.data(), key.data());
    crypto_aead_xchacha20poly1305_ietf_encrypt(theirs.data(), &len, fuzzing::ptr(plain), n, fuzzing::ptr(aad), aad.size(), nullptr,
                                               nonce.data(), key.data());
  } else {
    aeadSeal(ours, plain, aad, nonce.data(), key.data());
    crypto_aead_chacha20poly1305_ietf_encrypt(theirs.data(), &len, fuzzing::ptr(plain), n, fuzzing::ptr(aad), aad.size(), nullptr,
                                              nonce.data(), key.data());
  }
  fuzzing::check(ours == theirs);

  auto open = [&](const std::vector<uint8_t>& sealed) {
    size_t m = sealed.size() >= kTagSize ? sealed.size() - kTagSize : 0;
    std::vector<uint8_t> a(m, 0xAA), b(m);
    bool okA = x ? xaeadOpen(a, sealed, aad, nonce.data(), key.data())
                 : aeadOpen(a, sealed, aad, nonce.data(), key.data());
    int rb = x ? crypto_aead_xchacha20poly1305_ietf_decrypt(fuzzing::ptr(b), &len, nullptr, fuzzing::ptr(sealed), sealed.size(),
                                                            fuzzing::ptr(aad), aad.size(), nonce.data(), key.data())
               : crypto_aead_chacha20poly1305_ietf_decrypt(fuzzing::ptr(b), &len, nullptr, fuzzing::ptr(sealed), sealed.size(),
                                                           fuzzing::ptr(aad), aad.size(), nonce.data(), key.data());
    fuzzing::check(okA == (rb == 0));
    if (okA) {
      fuzzing::check(a == b);
    } else {
      fuzzing::check(a == std::vector<uint8_t>(m, 0));  // nothing usable is left behind
    }
    return okA;
  };
  fuzzing::check(open(ours));
  open(plain);  // the input itself as a forged message
  if (n > 0) {
    auto bad = ours;
    bad[plain[0] % bad.size()] ^= uint8_t(1 << (plain[n - 1] % 8));
    fuzzing::check(!open(bad));
  }
  return 0;
}
