// BLAKE2s has no libsodium counterpart: this checks that streaming in any pieces equals the
// one-shot hash, that HMAC-BLAKE2s equals its definition over the streaming hash, and that the
// KDF's outputs are prefixes of each other.
#include "fuzz/crypto/reader.h"
#include "crypto/crypto.h"

using namespace crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::Reader r{data, size};
  size_t outLen = 1 + r.byte() % 32;
  auto key = r.take(r.byte() % 33);
  size_t step = 1 + r.byte();
  auto msg = r.rest();

  uint8_t whole[32], streamed[32];
  blake2s(whole, outLen, msg, key);
  Blake2s b(outLen, key);
  for (size_t off = 0; off < msg.size(); off += step)
    b.update(std::span<const uint8_t>(msg).subspan(off, std::min(step, msg.size() - off)));
  b.final(streamed);
  fuzzing::check(std::memcmp(whole, streamed, outLen) == 0);

  // HMAC with a key up to the block size: H((K ^ opad) || H((K ^ ipad) || m)).
  uint8_t k[64] = {}, pad[64], inner[32], want[32], got[32];
  if (!key.empty()) std::memcpy(k, key.data(), key.size());
  Blake2s in;
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  in.update(pad);
  in.update(msg);
  in.final(inner);
  Blake2s out;
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
  out.update(pad);
  out.update(std::span<const uint8_t>(inner, 32));
  out.final(want);
  hmacBlake2s(got, key, msg);
  fuzzing::check(std::memcmp(want, got, 32) == 0);

  uint8_t ck[32] = {};
  std::memcpy(ck, whole, outLen);
  Key one[1], three[3];
  kdf(one, ck, msg);
  kdf(three, ck, msg);
  fuzzing::check(one[0] == three[0]);
  return 0;
}
