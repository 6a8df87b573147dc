// The setup's reach into the machine, apart from the logic so that tests link without it.
#include "program/network/network.h"

namespace program::net {

NetworkDeps systemDeps(std::string dir, const RouteDialect& dialect, os::NamePolicy& names, os::TrafficFilter& filter) {
  NetworkDeps d;
  d.dir = std::move(dir);
  d.dialect = &dialect;
  d.names = &names;
  d.filter = &filter;
  d.run = [](std::chrono::milliseconds limit, const os::Command& c) { return os::outputWithin(limit, c); };
  d.http = os::httpSend;
  d.interfaces = os::listInterfaces;
  return d;
}

std::string netKind() { return decideKind(os::connectionFacts()); }

}  // namespace program::net
