#pragma once
// What the service asks about the machine's networks: the interfaces with their addresses (for
// the address fingerprint) and the facts of the internet connection that the network kind is
// decided from.
#include <string>
#include <vector>

#include "base/error.h"

namespace os {

struct NetInterface {
  std::string name;  // Windows: the adapter's friendly name ("Ormesk" for ours)
  bool up = false;
  bool loopback = false;
  // Unicast addresses in standard text: dotted quads, IPv6 texts (IPv4-mapped ones included).
  std::vector<std::string> addresses;
};

base::Result<std::vector<NetInterface>> listInterfaces();

// The internet connection's cost type and IANA interface type, separated by a blank (for example
// "Unrestricted 71"), "none" when there is no internet connection profile, or "" when the query
// failed or did not answer within 8 seconds (the query is killed then).
// Windows: the connectivity interface through a hidden PowerShell. Linux: the default route's
// interface ("71" when it is wireless, else "6"), never metered.
std::string connectionFacts();

}  // namespace os
