#include "wg/ip.h"

#include "base/ipaddr.h"

namespace wg {

std::optional<Prefix> parsePrefix(std::string_view text) {
  Prefix p;
  if (!base::parsePrefix(text, p.addr, p.v6, p.cidr)) return std::nullopt;
  return p;
}

std::string formatPrefix(const Prefix& p) { return base::ipText(p.addr, p.v6) + "/" + std::to_string(p.cidr); }

std::optional<os::Endpoint> parseEndpointText(std::string_view text) {
  os::Endpoint e;
  if (!base::parseHostPort(text, e.addr, e.v6, e.port)) return std::nullopt;
  return e;
}

std::string formatEndpoint(const os::Endpoint& e) { return base::hostPortText(e.addr, e.v6, e.port); }

}  // namespace wg
