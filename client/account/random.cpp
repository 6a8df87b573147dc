#include "client/account/random.h"

#include "crypto/crypto.h"

namespace client {

bool secureRandom(std::span<uint8_t> out) { return crypto::randomBytes(out); }

}  // namespace client
