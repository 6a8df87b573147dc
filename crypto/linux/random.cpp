// The kernel's random source.
#include <sys/random.h>

#include <cerrno>

#include "crypto/crypto.h"

namespace crypto {

// Fills the span from getrandom, looping because a call may return fewer bytes than asked; an
// empty span succeeds without a call.
bool randomBytes(std::span<uint8_t> out) {
  uint8_t* p = out.data();
  size_t n = out.size();
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= size_t(got);
  }
  return true;
}

}  // namespace crypto
