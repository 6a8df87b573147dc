// ChaCha20 (RFC 8439) and HChaCha20. The portable block function; wider SIMD paths live in
// chacha20_simd.cpp and are chosen at run time.
#include "crypto/chacha20_simd.h"
#include "crypto/crypto.h"
#include "crypto/internal.h"

namespace crypto {
namespace detail {
namespace {

constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

#define KV_QR(a, b, c, d)  \
  a += b;                  \
  d = rotl32(d ^ a, 16);   \
  c += d;                  \
  b = rotl32(b ^ c, 12);   \
  a += b;                  \
  d = rotl32(d ^ a, 8);    \
  c += d;                  \
  b = rotl32(b ^ c, 7)

// Ten passes of four column and four diagonal quarter rounds make the twenty rounds, in place. The
// input words are not added back here, because chacha20Block needs that step and hchacha20 must
// leave it out.
void rounds(uint32_t x[16]) {
  for (int i = 0; i < 10; ++i) {
    KV_QR(x[0], x[4], x[8], x[12]);
    KV_QR(x[1], x[5], x[9], x[13]);
    KV_QR(x[2], x[6], x[10], x[14]);
    KV_QR(x[3], x[7], x[11], x[15]);
    // Each diagonal steps one column right per row, wrapping around, so words from different
    // columns mix; the column rounds alone would leave the four columns independent.
    KV_QR(x[0], x[5], x[10], x[15]);
    KV_QR(x[1], x[6], x[11], x[12]);
    KV_QR(x[2], x[7], x[8], x[13]);
    KV_QR(x[3], x[4], x[9], x[14]);
  }
}
#undef KV_QR

void setup(uint32_t st[16], const uint8_t key[32], uint32_t counter, const uint8_t nonce[12]) {
  for (int i = 0; i < 4; ++i) st[i] = kSigma[i];
  for (int i = 0; i < 8; ++i) st[4 + i] = load32le(key + 4 * i);
  st[12] = counter;
  for (int i = 0; i < 3; ++i) st[13 + i] = load32le(nonce + 4 * i);
}

}  // namespace

void chacha20Block(const uint32_t state[16], uint8_t out[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = state[i];
  rounds(x);
  // The rounds alone can be run backwards; adding the input words, key included, prevents
  // recovering the state from a block.
  for (int i = 0; i < 16; ++i) store32le(out + 4 * i, x[i] + state[i]);
  wipe(x, sizeof x);
}

void chacha20XorState(uint32_t state[16], uint8_t* out, const uint8_t* in, size_t n) {
  // The SIMD call has already advanced state[12] past the bytes it reports. With n = 300 on SSE2
  // it does 256 bytes and adds 4 to the counter, and the loop below handles the last 44 with one
  // block.
  size_t done = chacha20XorSimd(state, out, in, n);
  out += done;
  in += done;
  n -= done;
  uint8_t ks[64];
  while (n > 0) {
    chacha20Block(state, ks);
    // A partial block also uses up a counter value, so a later call on this state starts on a
    // fresh block. The 32-bit word wraps to zero without carrying into state[13], after which key
    // stream would repeat.
    state[12] += 1;
    size_t k = n < 64 ? n : 64;
    for (size_t i = 0; i < k; ++i) out[i] = in[i] ^ ks[i];
    out += k;
    in += k;
    n -= k;
  }
  wipe(ks, sizeof ks);
}

}  // namespace detail

void chacha20Xor(std::span<uint8_t> out, std::span<const uint8_t> in, const uint8_t key[32], const uint8_t nonce[12],
                 uint32_t counter) {
  uint32_t st[16];
  detail::setup(st, key, counter, nonce);
  size_t n = out.size() < in.size() ? out.size() : in.size();
  detail::chacha20XorState(st, out.data(), in.data(), n);
  wipe(st, sizeof st);
}

void hchacha20(uint8_t out[32], const uint8_t key[32], const uint8_t nonce[16]) {
  uint32_t x[16];
  for (int i = 0; i < 4; ++i) x[i] = detail::kSigma[i];
  for (int i = 0; i < 8; ++i) x[4 + i] = detail::load32le(key + 4 * i);
  // The 16-byte nonce fills all of words 12 to 15, so there is no block counter.
  for (int i = 0; i < 4; ++i) x[12 + i] = detail::load32le(nonce + 4 * i);
  detail::rounds(x);
  for (int i = 0; i < 4; ++i) detail::store32le(out + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) detail::store32le(out + 16 + 4 * i, x[12 + i]);
  wipe(x, sizeof x);
}

}  // namespace crypto
