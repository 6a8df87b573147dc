#pragma once
// Multi-block ChaCha20 paths (SSE2 always, AVX2 and AVX-512 when the processor and the system
// support them).
#include <cstddef>
#include <cstdint>

namespace crypto::detail {

// Xors key stream into as much of the n bytes as the SIMD path serves, advances the counter word
// of state (one step per started block) and returns the bytes done: whole 4- or 8-block groups
// and a padded last group on SSE2/AVX2 (a block or less may be left over), all n on AVX-512.
size_t chacha20XorSimd(uint32_t state[16], uint8_t* out, const uint8_t* in, size_t n);

// Messages up to this many bytes get their key stream (with the AEAD's block 0) from one SIMD
// group: 192 on SSE2, 448 on AVX2, 0 on the portable path; on AVX-512 every message gets its
// first 960 bytes so (SIZE_MAX): block 0 rides in that group instead of costing a block alone.
size_t chacha20SmallLimit();

// Which path runs: "avx512", "avx2", "sse2" or "portable"; tests force each one in turn (a
// path the machine lacks is not taken). Poly1305 follows the same choice: eight-way IFMA on
// "avx512" when the processor has AVX-512 IFMA, four-way AVX2 on "avx2" (and on "avx512"
// without IFMA), scalar otherwise.
const char* chacha20Path();
void chacha20ForcePath(const char* name);  // nullptr restores the automatic choice
bool poly1305Avx2();
// The AEAD runs ChaCha20 and Poly1305 in one pass (AVX2 with BMI2's mulx, on "avx2").
bool aeadStitched();
bool poly1305Ifma();

// AVX-512 (F, VL, BW) is there and the system saves its registers (XCR0: SSE, AVX, opmask and
// both ZMM halves).
bool avx512Usable();
// The AVX-512 path: all n bytes, counter advanced one step per started block.
size_t chacha20XorAvx512(uint32_t state[16], uint8_t* out, const uint8_t* in, size_t n);
void chacha20KeyXorAvx512(uint32_t state[16], uint8_t key[64], uint8_t* out, const uint8_t* in, size_t n);
// On "avx512": block `state` (the counter word) into key and the n bytes after it xored from in
// into out, in one pass (an AEAD's one-time key and its message), counter advanced past them;
// n > 0 (out and in are then real buffers). False, and nothing done, on the other paths.
bool chacha20KeyXor(uint32_t state[16], uint8_t key[64], uint8_t* out, const uint8_t* in, size_t n);

}  // namespace crypto::detail
