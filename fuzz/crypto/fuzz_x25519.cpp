// X25519 against libsodium on any scalar and point, including the low-order refusal, on either
// field of the ladder.
#include "fuzz/crypto/reader.h"
#include "crypto/crypto.h"
#include "crypto/x25519_path.h"

using namespace crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::sodiumReady();
  fuzzing::Reader r{data, size};
  auto scalar = r.take(32), point = r.take(32);
  // A byte past them picks the ladder's field (one the machine lacks falls back).
  crypto::detail::x25519ForcePath(r.byte() & 1 ? "radix51" : "adx");
  uint8_t a[32], b[32];
  bool ours = x25519(a, scalar.data(), point.data());
  bool theirs = crypto_scalarmult_curve25519(b, scalar.data(), point.data()) == 0;
  fuzzing::check(ours == theirs);
  if (ours) fuzzing::check(std::memcmp(a, b, 32) == 0);
  x25519Base(a, scalar.data());
  crypto_scalarmult_curve25519_base(b, scalar.data());
  fuzzing::check(std::memcmp(a, b, 32) == 0);
  return 0;
}
