#pragma once
// Which field the X25519 ladder runs on: radix 2^64 with mulx and adcx/adox ("adx") when the
// processor has BMI2 and ADX, else radix 2^51 ("radix51"). The fixed base and Ed25519 always
// use radix 2^51.
#include <cstdint>

namespace crypto::detail {

bool adxUsable();
const char* x25519Path();
bool x25519OnAdx();  // x25519Path() is "adx"
// Tests run each path in turn: a path the machine lacks is not taken; nullptr restores the
// automatic choice.
void x25519ForcePath(const char* name);

// The ladder on the radix-2^64 field: u(k * P) for an already clamped k, canonical bytes.
void x25519LadderAdx(uint8_t out[32], const uint8_t k[32], const uint8_t point[32]);

}  // namespace crypto::detail
