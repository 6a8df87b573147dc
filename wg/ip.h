#pragma once
// Prefixes and endpoints as the configuration text writes them, over the address text of base/.
#include <optional>
#include <string>
#include <string_view>

#include "os/udp.h"
#include "wg/allowed_ips.h"

namespace wg {

// "a.b.c.d/n" or "v6/n"; a bare address means the full length.
std::optional<Prefix> parsePrefix(std::string_view text);
std::string formatPrefix(const Prefix& p);
// "1.2.3.4:51820" or "[2001:db8::1]:51820"; port 0 is taken, as the protocol allows it.
std::optional<os::Endpoint> parseEndpointText(std::string_view text);
std::string formatEndpoint(const os::Endpoint& e);

}  // namespace wg
