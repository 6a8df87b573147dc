// ChaCha20-Poly1305 (RFC 8439) and XChaCha20-Poly1305 (HChaCha20 subkey, 8-byte nonce tail).
#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "crypto/chacha20_simd.h"
#include "crypto/crypto.h"
#include "crypto/internal.h"

namespace crypto {
namespace {

using detail::Poly1305State;

void initState(uint32_t st[16], const uint8_t key[32], const uint8_t nonce[12]) {
  static constexpr uint32_t sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 4; ++i) st[i] = sigma[i];
  for (int i = 0; i < 8; ++i) st[4 + i] = detail::load32le(key + 4 * i);
  st[12] = 0;
  for (int i = 0; i < 3; ++i) st[13 + i] = detail::load32le(nonce + 4 * i);
}

// Block 0 gives the one-time Poly1305 key; the state is left at counter 1 for the message.
void macStart(Poly1305State& mac, uint32_t st[16], std::span<const uint8_t> aad) {
  uint8_t block[64];
  detail::chacha20Block(st, block);
  st[12] = 1;
  detail::poly1305Init(mac, block);
  wipe(block, sizeof block);
  detail::poly1305Update(mac, aad.data(), aad.size());
  detail::poly1305PadTo16(mac);
}

// Short messages: block 0 (the Poly1305 key) and the message's key stream from one SIMD group
// (on AVX-512 every message: its first 960 bytes). Returns the key stream bytes made in ks, block
// 0 included, with the state's counter after them (0: the caller streams from counter 1).
size_t begin(Poly1305State& mac, uint32_t st[16], std::span<const uint8_t> aad, size_t n, uint8_t ks[1024]) {
  if (n == 0 || n > detail::chacha20SmallLimit()) {
    macStart(mac, st, aad);
    return 0;
  }
  size_t len = n <= 192 ? 256 : n <= 448 ? 512 : 1024;
  std::memset(ks, 0, len);
  detail::chacha20XorState(st, ks, ks, len);
  detail::poly1305Init(mac, ks);
  detail::poly1305Update(mac, aad.data(), aad.size());
  detail::poly1305PadTo16(mac);
  return len;
}

// The one-time key from block 0, then the aad.
void macStartFrom(Poly1305State& mac, uint8_t block[64], std::span<const uint8_t> aad) {
  detail::poly1305Init(mac, block);
  wipe(block, 64);
  detail::poly1305Update(mac, aad.data(), aad.size());
  detail::poly1305PadTo16(mac);
}

// out = a ^ b, sixteen bytes at a time; out may be a or b.
void xorBytes(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_xor_si128(x, y));
  }
  for (; i < n; ++i) out[i] = a[i] ^ b[i];
}

void macFinish(Poly1305State& mac, size_t aadLen, size_t textLen, uint8_t tag[16]) {
  detail::poly1305PadTo16(mac);
  uint8_t lens[16];
  detail::store64le(lens, aadLen);
  detail::store64le(lens + 8, textLen);
  detail::poly1305Update(mac, lens, 16);
  detail::poly1305Final(mac, tag);
}

// Finishes the tag and compares it with the sealed one in constant time.
bool tagMatches(Poly1305State& mac, size_t aadLen, size_t n, const uint8_t* sealedTag) {
  uint8_t tag[16];
  macFinish(mac, aadLen, n, tag);
  return equalConstantTime(tag, sealedTag, kTagSize);
}

}  // namespace

void aeadSeal(std::span<uint8_t> out, std::span<const uint8_t> plain, std::span<const uint8_t> aad,
              const uint8_t nonce[12], const uint8_t key[32]) {
  // A short output buffer is a caller's bug that would otherwise write out of bounds.
  if (out.size() < plain.size() + kTagSize) std::abort();
  uint32_t st[16];
  initState(st, key, nonce);
  Poly1305State mac;
  if (!plain.empty() && detail::aeadStitched()) {
    detail::aeadSealStitched(out.data(), plain.data(), plain.size(), aad.data(), aad.size(), st, mac);
    macFinish(mac, aad.size(), plain.size(), out.data() + plain.size());
    wipe(st, sizeof st);
    return;
  }
  uint8_t block[64];
  if (!plain.empty() && detail::chacha20KeyXor(st, block, out.data(), plain.data(), plain.size())) {
    macStartFrom(mac, block, aad);
    detail::poly1305Update(mac, out.data(), plain.size());
    macFinish(mac, aad.size(), plain.size(), out.data() + plain.size());
    wipe(st, sizeof st);
    return;
  }
  uint8_t ks[1024];
  size_t made = begin(mac, st, aad, plain.size(), ks);
  size_t k = made ? std::min(plain.size(), made - 64) : 0;
  xorBytes(out.data(), plain.data(), ks + 64, k);
  detail::chacha20XorState(st, out.data() + k, plain.data() + k, plain.size() - k);
  if (made) wipe(ks, made);
  detail::poly1305Update(mac, out.data(), plain.size());
  macFinish(mac, aad.size(), plain.size(), out.data() + plain.size());
  wipe(st, sizeof st);
}

bool aeadOpen(std::span<uint8_t> out, std::span<const uint8_t> sealed, std::span<const uint8_t> aad,
              const uint8_t nonce[12], const uint8_t key[32]) {
  if (sealed.size() < kTagSize) {
    wipe(out.data(), out.size());
    return false;
  }
  size_t n = sealed.size() - kTagSize;
  if (out.size() < n) {
    wipe(out.data(), out.size());
    return false;
  }
  uint32_t st[16];
  initState(st, key, nonce);
  Poly1305State mac;
  // The one-pass forms decrypt while they hash; a refused message leaves zeros behind. Apart
  // from the sealed bytes, out can take the text while the key is made (AVX-512), and the sealed
  // bytes are hashed after.
  auto at = [](const uint8_t* p) { return reinterpret_cast<uintptr_t>(p); };
  bool apart = at(out.data()) + n <= at(sealed.data()) || at(sealed.data()) + n <= at(out.data());
  bool onePass = false;
  if (n > 0 && detail::aeadStitched()) {
    detail::aeadOpenStitched(out.data(), sealed.data(), n, aad.data(), aad.size(), st, mac);
    onePass = true;
  } else if (uint8_t block[64]; n > 0 && apart && detail::chacha20KeyXor(st, block, out.data(), sealed.data(), n)) {
    macStartFrom(mac, block, aad);
    detail::poly1305Update(mac, sealed.data(), n);
    onePass = true;
  }
  if (onePass) {
    bool ok = tagMatches(mac, aad.size(), n, sealed.data() + n);
    if (!ok) wipe(out.data(), n);
    wipe(st, sizeof st);
    return ok;
  }
  uint8_t ks[1024];
  size_t made = begin(mac, st, aad, n, ks);
  // The tag is checked before anything is decrypted, so out may be the sealed buffer itself.
  detail::poly1305Update(mac, sealed.data(), n);
  bool ok = tagMatches(mac, aad.size(), n, sealed.data() + n);
  if (ok) {
    size_t k = made ? std::min(n, made - 64) : 0;
    xorBytes(out.data(), sealed.data(), ks + 64, k);
    detail::chacha20XorState(st, out.data() + k, sealed.data() + k, n - k);
  } else {
    wipe(out.data(), n);
  }
  if (made) wipe(ks, made);
  wipe(st, sizeof st);
  return ok;
}

void counterNonce(uint8_t nonce[12], uint64_t counter) {
  detail::store32le(nonce, 0);
  detail::store64le(nonce + 4, counter);
}

namespace {
void xSetup(uint8_t subkey[32], uint8_t nonce12[12], const uint8_t nonce[24], const uint8_t key[32]) {
  hchacha20(subkey, key, nonce);
  std::memset(nonce12, 0, 4);
  std::memcpy(nonce12 + 4, nonce + 16, 8);
}
}  // namespace

void xaeadSeal(std::span<uint8_t> out, std::span<const uint8_t> plain, std::span<const uint8_t> aad,
               const uint8_t nonce[24], const uint8_t key[32]) {
  uint8_t subkey[32], n12[12];
  xSetup(subkey, n12, nonce, key);
  aeadSeal(out, plain, aad, n12, subkey);
  wipe(subkey, sizeof subkey);
}

bool xaeadOpen(std::span<uint8_t> out, std::span<const uint8_t> sealed, std::span<const uint8_t> aad,
               const uint8_t nonce[24], const uint8_t key[32]) {
  uint8_t subkey[32], n12[12];
  xSetup(subkey, n12, nonce, key);
  bool ok = aeadOpen(out, sealed, aad, n12, subkey);
  wipe(subkey, sizeof subkey);
  return ok;
}

}  // namespace crypto
