// SHA-256 and SHA-512 against libsodium, streamed in pieces the fuzzer chooses.
#include "fuzz/crypto/reader.h"
#include "crypto/crypto.h"

using namespace crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::sodiumReady();
  fuzzing::Reader r{data, size};
  uint8_t step = r.byte();
  auto msg = r.rest();
  uint8_t w256[32], w512[64];
  crypto_hash_sha256(w256, fuzzing::ptr(msg), msg.size());
  crypto_hash_sha512(w512, fuzzing::ptr(msg), msg.size());
  fuzzing::check(std::memcmp(sha256(msg).data(), w256, 32) == 0);
  fuzzing::check(std::memcmp(sha512(msg).data(), w512, 64) == 0);
  Sha256 a;
  Sha512 b;
  size_t k = size_t(step) + 1;
  for (size_t off = 0; off < msg.size(); off += k) {
    auto piece = std::span<const uint8_t>(msg).subspan(off, std::min(k, msg.size() - off));
    a.update(piece);
    b.update(piece);
  }
  fuzzing::check(std::memcmp(a.final().data(), w256, 32) == 0);
  fuzzing::check(std::memcmp(b.final().data(), w512, 64) == 0);
  return 0;
}
