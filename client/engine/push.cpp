#include "client/engine/push.h"

#include <string_view>

#include "client/account/session.h"
#include "crypto/crypto.h"

namespace client {

// The gate document's decoder of session opening (client/account/session.cpp).
void decodeFields(const jsonx::json& o, Gate& g);

base::Result<PushDocument> gateFromPush(std::span<const uint8_t> body) {
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  // Not decodeGate: a push has no single-entry form, an empty list is refused.
  auto gate = jsonx::decodeDocument<Gate>(text);
  if (!gate.ok()) return gate.err;
  if (gate->entries.empty()) return base::fail("entries");
  PushDocument d;
  d.version = gate->version;
  d.entries = std::move(gate->entries);
  d.ios = gate->subscribe.ios;
  d.android = gate->subscribe.android;
  d.sum = crypto::sha256(body);
  return d;
}

}  // namespace client
