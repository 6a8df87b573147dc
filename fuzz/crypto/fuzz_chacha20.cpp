// ChaCha20 from any block counter, HChaCha20 and Poly1305 against libsodium.
#include "fuzz/crypto/reader.h"
#include "crypto/crypto.h"

using namespace crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::sodiumReady();
  fuzzing::Reader r{data, size};
  fuzzing::pickPath(r.byte());
  auto key = r.take(32);
  auto nonce = r.take(16);
  auto c = r.take(4);
  uint32_t counter = uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3] & 0x7f) << 24;
  auto msg = r.rest();

  std::vector<uint8_t> a(msg.size()), b(msg.size());
  chacha20Xor(a, msg, key.data(), nonce.data(), counter);
  crypto_stream_chacha20_ietf_xor_ic(fuzzing::ptr(b), fuzzing::ptr(msg), msg.size(), nonce.data(), counter, key.data());
  fuzzing::check(a == b);
  chacha20Xor(a, a, key.data(), nonce.data(), counter);  // in place, back to the message
  fuzzing::check(a == msg);

  uint8_t h1[32], h2[32];
  hchacha20(h1, key.data(), nonce.data());
  crypto_core_hchacha20(h2, nonce.data(), key.data(), nullptr);
  fuzzing::check(std::memcmp(h1, h2, 32) == 0);

  uint8_t t1[16], t2[16];
  poly1305(t1, msg, key.data());
  crypto_onetimeauth_poly1305(t2, fuzzing::ptr(msg), msg.size(), key.data());
  fuzzing::check(std::memcmp(t1, t2, 16) == 0);
  return 0;
}
