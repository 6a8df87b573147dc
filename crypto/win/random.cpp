// The system-preferred random generator of Windows' CNG.
#include <windows.h>
#include <bcrypt.h>

#include "crypto/crypto.h"

namespace crypto {

bool randomBytes(std::span<uint8_t> out) {
  uint8_t* p = out.data();
  size_t n = out.size();
  while (n > 0) {
    ULONG chunk = n > 0x10000000 ? 0x10000000 : ULONG(n);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    p += chunk;
    n -= chunk;
  }
  return true;
}

}  // namespace crypto
