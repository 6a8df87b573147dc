#pragma once
// How the adapter's address and routes are set on a platform: the argument vectors of the
// configuration commands and the text of the host-route script. Netsh on Windows; ip(8) for the
// Linux lab. Every address and prefix reaching a command here has been parsed and is written
// back from its number; the adapter name is checked before use.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "program/network/addresses.h"

namespace program::net {

class RouteDialect {
 public:
  virtual ~RouteDialect() = default;
  // Whether NAME can go into the commands and the script as it is.
  virtual bool adapterNameFits(std::string_view name) const = 0;
  // The adapter's own address (/32), its MTU 1280, and one route (metric 1) per prefix, in order.
  virtual std::vector<std::vector<std::string>> configureCommands(const std::string& adapter, uint32_t address,
                                                                  const std::vector<V4Prefix>& routes) const = 0;
  virtual std::string addLine(uint32_t host, const std::string& adapter) const = 0;
  virtual std::string deleteLine(uint32_t host, const std::string& adapter) const = 0;
  virtual std::string_view lineEnd() const = 0;
  virtual std::string scriptName() const = 0;
  virtual std::vector<std::string> scriptCommand(const std::string& path) const = 0;
  // The command that lists the host's DNS servers; empty when the platform has none.
  virtual std::vector<std::string> dnsQuery() const = 0;
};

const RouteDialect& netshDialect();
const RouteDialect& ipDialect();

}  // namespace program::net
