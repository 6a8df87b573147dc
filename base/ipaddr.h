#pragma once
// Numeric IP address texts, the one parser and formatter of the tree: dotted quads and RFC 4291
// IPv6 forms (with an embedded IPv4 tail), prefixes and host:port endpoints. No zones, no leading
// zeros in IPv4 parts, no host names; output in RFC 5952 form (IPv4-mapped with a dotted tail).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// An IPv4 address as a 32-bit number, first octet most significant.
std::optional<uint32_t> parseIPv4(std::string_view text);
std::optional<std::array<uint8_t, 16>> parseIPv6(std::string_view text);

// The IPv4 address of a text that is a dotted quad or an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
std::optional<uint32_t> parseIPv4Any(std::string_view text);

std::string ipv4Text(uint32_t addr);

// Either family into 16 bytes (IPv4 in the first 4, the rest zero); v6 tells which it was.
bool parseIP(std::string_view text, uint8_t out[16], bool& v6);
std::string ipText(const uint8_t* addr, bool v6);

// "a.b.c.d/n" or "v6/n" (n decimal, at most the family's length); a bare address means the full
// length. Host bits are kept as written.
bool parsePrefix(std::string_view text, uint8_t out[16], bool& v6, uint8_t& bits);

// "a.b.c.d:port" or "[v6]:port", port decimal 0..65535 without sign (callers refuse 0 where it
// means nothing).
bool parseHostPort(std::string_view text, uint8_t out[16], bool& v6, uint16_t& port);
std::string hostPortText(const uint8_t* addr, bool v6, uint16_t port);
inline uint32_t ipv4Of(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void putIPv4(uint8_t* p, uint32_t a) {
  p[0] = uint8_t(a >> 24);
  p[1] = uint8_t(a >> 16);
  p[2] = uint8_t(a >> 8);
  p[3] = uint8_t(a);
}

}  // namespace base
