#pragma once
// The text logic of the network setup, without the system: DNS server listings, policy-rule
// batches, the address list, entrance addresses and IPv4 prefixes.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/account/profile.h"

namespace program::net {

// An IPv4 prefix, the address masked to its length.
struct V4Prefix {
  uint32_t addr = 0;
  int length = 32;
  uint32_t mask() const { return length == 0 ? 0 : ~uint32_t(0) << (32 - length); }
  std::string text() const;  // canonical, e.g. 203.0.113.0/24
  bool operator==(const V4Prefix&) const = default;
};

// "a.b.c.d/n" (n 0..32 in at most three digits, no sign), as base::parsePrefix reads it; the
// address is masked. Anything else, a bare address and IPv6 included, gives nothing.
std::optional<V4Prefix> parseV4Prefix(std::string_view text);
// "v6/n", n at most 128.
bool isIPv6Prefix(std::string_view text);

// An address of the address list: IPv4 (IPv4-mapped forms count as IPv4) or IPv6.
struct IpAddr {
  bool v6 = false;
  uint32_t v4 = 0;
  std::array<uint8_t, 16> b{};
  std::string text() const;
  bool operator==(const IpAddr&) const = default;
};
std::optional<IpAddr> parseIp(std::string_view text);
// Loopback, private (RFC 1918, unique-local), link-local unicast, multicast or unspecified.
bool notPublic(const IpAddr& a);

// Every dotted quad in a DNS server listing, in order, once each; not 0.0.0.0, not the steering
// resolver, and only texts that are IPv4 addresses.
std::vector<std::string> parseDnsServers(std::string_view listing);

// A listed name as the policy takes it: trimmed, lower case, no leading or trailing dots; empty
// when nothing is left or when it holds a character no DNS name has (so it can add no entry,
// value or line).
std::string normalizeName(std::string_view name);
// The names as rule entries (n, then ".n"), cut into rules of at most 100 entries.
std::vector<std::vector<std::string>> ruleBatches(const std::vector<std::string>& names);

// The address file: one address a line, surrounding blanks ignored; lines that are no single
// address, or that are no public address, are dropped; each address once, in file order.
std::vector<IpAddr> parseAddressList(std::string_view text);

// The IPv4 hosts of the entrances' endpoints and then of the profile's own endpoint, once each.
std::vector<uint32_t> entranceAddresses(const client::Profile& p);

// The IPv4 prefixes among RANGES (masked); the others are left out.
std::vector<V4Prefix> ipv4Ranges(const std::vector<std::string>& ranges);

// The network kind from the connection facts ("COST IFTYPE"): "wifi", "cellular", "hotspot",
// "wired", or "" when they are not two fields.
std::string decideKind(std::string_view facts);

}  // namespace program::net
