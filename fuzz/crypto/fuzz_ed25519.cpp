// Ed25519 verification against libsodium: a signature made from a fuzzer-chosen seed and
// message, then damaged by a fuzzer-chosen mask over key, signature and message.
#include "fuzz/crypto/reader.h"
#include "crypto/crypto.h"

using namespace crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::sodiumReady();
  fuzzing::Reader r{data, size};
  uint8_t mode = r.byte();
  auto seed = r.take(32);
  auto mask = r.take(96);
  auto msg = r.rest();
  uint8_t pk[32], sk[64], sig[64];
  if (mode & 1) {
    // Raw: key and signature are the fuzzer's bytes as they are.
    std::memcpy(pk, seed.data(), 32);
    std::memcpy(sig, mask.data(), 64);
  } else {
    crypto_sign_seed_keypair(pk, sk, seed.data());
    crypto_sign_detached(sig, nullptr, fuzzing::ptr(msg), msg.size(), sk);
    fuzzing::check(ed25519Verify(pk, msg, sig));
    for (int i = 0; i < 32; ++i) pk[i] ^= mask[i];
    for (int i = 0; i < 64; ++i) sig[i] ^= mask[32 + i];
    if ((mode & 2) && !msg.empty()) msg[mode % msg.size()] ^= 1;
  }
  bool theirs = crypto_sign_verify_detached(sig, fuzzing::ptr(msg), msg.size(), pk) == 0;
  fuzzing::check(ed25519Verify(pk, msg, sig) == theirs);
  return 0;
}
