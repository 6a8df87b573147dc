#pragma once
// The cryptographic primitives of the tunnel engine and of the push and update checks.
// Constant time with respect to secret inputs. Buffers may overlap only where said.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace crypto {

using Key = std::array<uint8_t, 32>;
inline constexpr size_t kTagSize = 16;

// ChaCha20 (RFC 8439): XORs the key stream starting at block `counter` into out (out may equal in).
void chacha20Xor(std::span<uint8_t> out, std::span<const uint8_t> in, const uint8_t key[32], const uint8_t nonce[12],
                 uint32_t counter);
// HChaCha20 (draft-irtf-cfrg-xchacha): a 32-byte subkey from a key and a 16-byte nonce.
void hchacha20(uint8_t out[32], const uint8_t key[32], const uint8_t nonce[16]);
// Poly1305 one-time authenticator.
void poly1305(uint8_t tag[16], std::span<const uint8_t> message, const uint8_t key[32]);

// ChaCha20-Poly1305 AEAD (RFC 8439). Seal writes plain.size() + 16 bytes to out; out may be the
// same memory as plain (in place). Open takes ciphertext with its tag at the end and writes
// sealed.size() - 16 bytes; it returns false (and leaves out zeroed) when the tag does not match.
void aeadSeal(std::span<uint8_t> out, std::span<const uint8_t> plain, std::span<const uint8_t> aad,
              const uint8_t nonce[12], const uint8_t key[32]);
bool aeadOpen(std::span<uint8_t> out, std::span<const uint8_t> sealed, std::span<const uint8_t> aad,
              const uint8_t nonce[12], const uint8_t key[32]);
// WireGuard's nonce: 32 zero bits, then the 64-bit little-endian counter.
void counterNonce(uint8_t nonce[12], uint64_t counter);

// XChaCha20-Poly1305 (24-byte nonce), used for cookie replies.
void xaeadSeal(std::span<uint8_t> out, std::span<const uint8_t> plain, std::span<const uint8_t> aad,
               const uint8_t nonce[24], const uint8_t key[32]);
bool xaeadOpen(std::span<uint8_t> out, std::span<const uint8_t> sealed, std::span<const uint8_t> aad,
               const uint8_t nonce[24], const uint8_t key[32]);

// X25519 (RFC 7748). The scalar is clamped inside. Returns false when the shared secret is all
// zero (a low-order point), which WireGuard must refuse.
bool x25519(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]);
void x25519Base(uint8_t publicKey[32], const uint8_t scalar[32]);
void clampScalar(uint8_t scalar[32]);

// BLAKE2s (RFC 7693), streaming; output 1..32 bytes, optional key up to 32 bytes.
class Blake2s {
 public:
  explicit Blake2s(size_t outLen = 32, std::span<const uint8_t> key = {});
  ~Blake2s();
  void update(std::span<const uint8_t> data);
  void final(uint8_t* out);  // writes outLen bytes

 private:
  uint32_t h_[8];
  uint32_t t_[2];
  uint8_t buf_[64];
  size_t bufLen_;
  size_t outLen_;
};
void blake2s(uint8_t* out, size_t outLen, std::span<const uint8_t> data, std::span<const uint8_t> key = {});
void hmacBlake2s(uint8_t out[32], std::span<const uint8_t> key, std::span<const uint8_t> data);
// The WireGuard paper's HKDF over HMAC-BLAKE2s: n (1..3) outputs of 32 bytes from the chaining key
// and the input.
void kdf(std::span<Key> outputs, const uint8_t chainingKey[32], std::span<const uint8_t> input);

// SHA-256 and SHA-512 (FIPS 180-4), streaming.
class Sha256 {
 public:
  Sha256();
  void update(std::span<const uint8_t> data);
  std::array<uint8_t, 32> final();

 private:
  uint32_t h_[8];
  uint64_t len_;
  uint8_t buf_[64];
  size_t bufLen_;
};
std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);

class Sha512 {
 public:
  Sha512();
  void update(std::span<const uint8_t> data);
  std::array<uint8_t, 64> final();

 private:
  uint64_t h_[8];
  uint64_t len_;
  uint8_t buf_[128];
  size_t bufLen_;
};
std::array<uint8_t, 64> sha512(std::span<const uint8_t> data);

// Ed25519 verification (RFC 8032, plain: no pre-hash, no context). Refuses S >= L and keys or R
// that are not valid point encodings.
bool ed25519Verify(const uint8_t publicKey[32], std::span<const uint8_t> message, const uint8_t signature[64]);

// The operating system's cryptographic random source. False when it failed.
bool randomBytes(std::span<uint8_t> out);
// Compares without an early exit.
bool equalConstantTime(const uint8_t* a, const uint8_t* b, size_t n);
// Zeroes memory in a way the compiler keeps.
void wipe(void* p, size_t n);

}  // namespace crypto
