#include "program/network/addresses.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "base/ipaddr.h"

namespace program::net {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWordChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

constexpr uint32_t kSteeringResolver = 0x0A610035;  // 10.97.0.53

}  // namespace

std::string V4Prefix::text() const { return base::ipv4Text(addr) + "/" + std::to_string(length); }

std::optional<V4Prefix> parseV4Prefix(std::string_view text) {
  // A range is written with its length; a bare address is no range here.
  if (text.find('/') == std::string_view::npos) return std::nullopt;
  uint8_t b[16];
  bool v6 = false;
  uint8_t bits = 0;
  if (!base::parsePrefix(text, b, v6, bits) || v6) return std::nullopt;
  V4Prefix p;
  p.length = bits;
  p.addr = base::ipv4Of(b) & p.mask();
  return p;
}

bool isIPv6Prefix(std::string_view text) {
  uint8_t b[16];
  bool v6 = false;
  uint8_t bits = 0;
  return text.find('/') != std::string_view::npos && base::parsePrefix(text, b, v6, bits) && v6;
}

std::string IpAddr::text() const { return v6 ? base::ipText(b.data(), true) : base::ipv4Text(v4); }

std::optional<IpAddr> parseIp(std::string_view text) {
  IpAddr a;
  // Tried first, so that an IPv4-mapped form ends up as IPv4 and notPublic checks it against the
  // IPv4 ranges. b stays all zero in this case.
  if (auto v4 = base::parseIPv4Any(text)) {
    a.v4 = *v4;
    return a;
  }
  auto v6 = base::parseIPv6(text);
  if (!v6) return std::nullopt;
  a.v6 = true;
  a.b = *v6;
  return a;
}

bool notPublic(const IpAddr& a) {
  if (!a.v6) {
    uint32_t x = a.v4;
    return x == 0 || (x >> 24) == 127 || (x >> 24) == 10 || (x >> 20) == 0xAC1 || (x >> 16) == 0xC0A8 ||
           (x >> 16) == 0xA9FE || (x >> 28) == 0xE;
  }
  // The two addresses tested next differ only in the last byte, so the first fifteen are checked
  // once for both.
  bool zeroPrefix = std::all_of(a.b.begin(), a.b.begin() + 15, [](uint8_t v) { return v == 0; });
  if (zeroPrefix && (a.b[15] == 0 || a.b[15] == 1)) return true;  // :: and ::1
  if ((a.b[0] & 0xFE) == 0xFC) return true;                      // fc00::/7
  if (a.b[0] == 0xFE && (a.b[1] & 0xC0) == 0x80) return true;    // fe80::/10
  return a.b[0] == 0xFF;                                          // ff00::/8
}

std::vector<std::string> parseDnsServers(std::string_view s) {
  // The dotted quads as the pattern \b(?:\d{1,3}\.){3}\d{1,3}\b finds them.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    // The word boundary before the quad: a digit that follows a letter, digit or underscore starts
    // nothing. In 1234.1.1.1 the first group is too long, and the 2, 3 and 4 are refused here.
    if (!isDigit(s[i]) || (i > 0 && isWordChar(s[i - 1]))) {
      i++;
      continue;
    }
    size_t p = i;
    bool ok = true;
    for (int group = 0; group < 4 && ok; group++) {
      size_t start = p;
      while (p < s.size() && isDigit(s[p])) p++;
      size_t n = p - start;
      if (n < 1 || n > 3) {
        ok = false;
      } else if (group < 3) {
        if (p < s.size() && s[p] == '.') p++;
        else ok = false;
      } else if (p < s.size() && isWordChar(s[p])) {
        ok = false;
      }
    }
    if (!ok) {
      // Moves on by one byte only, since a quad can begin inside the text that failed:
      // 300000.1.2.3.4 still yields 1.2.3.4.
      i++;
      continue;
    }
    std::string_view match = s.substr(i, p - i);
    i = p;
    auto addr = base::parseIPv4(match);
    if (!addr || *addr == 0 || *addr == kSteeringResolver) continue;
    std::string t(match);
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

std::string normalizeName(std::string_view name) {
  std::string lower = base::toLower(base::trimSpace(name));
  name = lower;
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    bool fits = (c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '*' || u >= 0x80;
    if (!fits) return "";
    out += c;
  }
  return out;
}

std::vector<std::vector<std::string>> ruleBatches(const std::vector<std::string>& names) {
  std::vector<std::vector<std::string>> rules;
  std::vector<std::string> batch;
  for (auto& raw : names) {
    std::string n = normalizeName(raw);
    if (n.empty()) continue;
    batch.push_back(n);
    batch.push_back("." + n);
    // Each name adds two entries, so a batch reaches exactly 100 after 50 names and a name is
    // never parted from its dotted form. 120 names give rules of 100, 100 and 40 entries. The
    // clear gives the moved-from vector a known empty state.
    if (batch.size() >= 100) rules.push_back(std::move(batch)), batch.clear();
  }
  if (!batch.empty()) rules.push_back(std::move(batch));
  return rules;
}

std::vector<IpAddr> parseAddressList(std::string_view text) {
  std::vector<IpAddr> out;
  std::set<std::pair<bool, std::array<uint8_t, 16>>> seen;
  size_t start = 0;
  while (start <= text.size()) {
    size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    start = lf == std::string_view::npos ? text.size() + 1 : lf + 1;
    auto a = parseIp(base::trimSpace(line));
    if (!a || notPublic(*a)) continue;
    std::array<uint8_t, 16> key = a->b;
    if (!a->v6) base::putIPv4(key.data(), a->v4);
    if (!seen.insert({a->v6, key}).second) continue;
    out.push_back(*a);
  }
  return out;
}

std::vector<uint32_t> entranceAddresses(const client::Profile& p) {
  std::vector<std::string> endpoints;
  for (auto& e : p.Entrances) endpoints.push_back(e.Endpoint);
  endpoints.push_back(p.Endpoint);
  std::vector<uint32_t> out;
  for (auto& ep : endpoints) {
    std::string_view s = ep;
    // The last colon is the one before the port, as an IPv6 host has colons of its own:
    // [2001:db8::1]:443 is cut to [2001:db8::1]. An endpoint without a colon is skipped, and so is
    // a host name, which does not parse as an address.
    size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) continue;
    std::string_view host = s.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto a = base::parseIPv4Any(host);
    if (!a) continue;
    if (std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
  }
  return out;
}

std::vector<V4Prefix> ipv4Ranges(const std::vector<std::string>& ranges) {
  std::vector<V4Prefix> out;
  for (auto& r : ranges) {
    if (auto p = parseV4Prefix(r)) out.push_back(*p);
  }
  return out;
}

std::string decideKind(std::string_view facts) {
  auto fields = base::splitSpace(facts);
  if (fields.size() != 2) return "";
  bool metered = fields[0] == "Fixed" || fields[0] == "Variable";
  if (fields[1] == "71") return metered ? "hotspot" : "wifi";
  if (fields[1] == "243" || fields[1] == "244") return "cellular";
  return metered ? "hotspot" : "wired";
}

}  // namespace program::net
