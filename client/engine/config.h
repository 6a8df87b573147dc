#pragma once
// The text the supervisor hands the tunnel engine for one entrance, and the two values it reads
// back from the engine's state text.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/account/profile.h"

namespace client {

// A base64 key (padded or not) of 32 bytes as 64 lower-case hex digits, or the error "key".
base::Result<std::string> keyHex(std::string_view base64Key);

// "a.b.c.d:port" or "[v6]:port", the port 1..65535: the only endpoint text the engine is given.
bool endpointOK(std::string_view text);

// The engine configuration for the profile's own entrance fields (Endpoint, PublicKey, Jc..Obf.H4)
// and its PrivateKey: one peer allowed everything. Fails with "key" when a key does not convert
// and with "endpoint" when the endpoint is not an address and port.
base::Result<std::string> UAPI(const Profile& p);

// The profile with entrance e copied over its own entrance fields.
Profile withEntrance(const Profile& p, const Entrance& e);

// The first "public_key=" line's key; nullopt when that line is not 32 bytes of hex (no later
// line is tried) or there is none.
std::optional<std::array<uint8_t, 32>> peerKeyOf(std::string_view getText);
// The first "last_handshake_time_sec=" value above 0; nullopt when there is none.
std::optional<int64_t> lastHandshakeOf(std::string_view getText);

}  // namespace client
