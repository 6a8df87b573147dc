// Endpoint text, shared by both platform builds (numeric addresses only, no name lookups).
#include "base/ipaddr.h"
#include "os/udp.h"

namespace os {

std::string endpointText(const Endpoint& e) { return base::hostPortText(e.addr, e.v6, e.port); }

base::Result<Endpoint> parseEndpoint(std::string_view text) {
  Endpoint e;
  // Port 0 names no peer to send to.
  if (!base::parseHostPort(text, e.addr, e.v6, e.port) || e.port == 0) return base::fail("endpoint");
  return e;
}

}  // namespace os
