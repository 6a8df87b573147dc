#include "client/filter/push.h"

#include <cstring>

#include "base/encoding.h"
#include "client/settings.h"
#include "crypto/crypto.h"

namespace client {

std::optional<std::span<const uint8_t>> openPush(std::string_view key, std::span<const uint8_t> m) {
  if (m.size() < 69 || std::memcmp(m.data(), "OMC1", 4) != 0) return std::nullopt;
  auto k = base::base64Decode(key);
  if (!k || k->size() != 32) return std::nullopt;
  auto body = m.subspan(68);
  if (!crypto::ed25519Verify(k->data(), body, m.data() + 4)) return std::nullopt;
  return body;
}

std::optional<std::span<const uint8_t>> pushBody(std::span<const uint8_t> p, std::string_view key) {
  if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 17) return std::nullopt;
  size_t h = size_t(p[0] & 0x0F) * 4;
  if (h < 20 || p.size() < h + 8) return std::nullopt;
  if (p[16] != 10 || (p[17] != 96 && p[17] != 97)) return std::nullopt;
  if ((p[h + 2] << 8 | p[h + 3]) != pushPort) return std::nullopt;
  size_t len = size_t(p[h + 4] << 8 | p[h + 5]);
  if (len < 8 || p.size() < h + len) return std::nullopt;
  return openPush(key, p.subspan(h + 8, len - 8));
}

std::optional<std::span<const uint8_t>> pushBody(std::span<const uint8_t> p) {
  // Cheap rejection before the setting is read: nearly every packet fails here.
  if (p.size() < 28 || p[9] != 17 || p[16] != 10) return std::nullopt;
  return pushBody(p, settings().pushKey);
}

}  // namespace client
