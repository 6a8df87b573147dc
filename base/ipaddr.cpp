#include "base/ipaddr.h"

#include <cstring>

namespace base {

std::optional<uint32_t> parseIPv4(std::string_view s) {
  uint32_t addr = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    size_t start = i;
    uint32_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 4) v = v * 10 + uint32_t(s[i++] - '0');
    size_t len = i - start;
    if (len > 3 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    addr = addr << 8 | v;
    ++parts;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return addr;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::array<uint8_t, 16>> parseIPv6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  int groups = 0;     // 16-bit groups written so far
  int gap = -1;       // group index where "::" stands
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    gap = 0;
    i = 2;
    if (i == s.size()) return out;
  } else if (!s.empty() && s[0] == ':') {
    return std::nullopt;
  }
  while (i < s.size()) {
    if (groups == 8) return std::nullopt;
    // An IPv4 tail takes the last two groups.
    size_t end = s.find(':', i);
    std::string_view part = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (part.find('.') != std::string_view::npos) {
      if (end != std::string_view::npos || groups > 6) return std::nullopt;
      auto v4 = parseIPv4(part);
      if (!v4) return std::nullopt;
      putIPv4(&out[size_t(groups) * 2], *v4);
      groups += 2;
      i = s.size();
      break;
    }
    if (part.empty() || part.size() > 4) return std::nullopt;
    uint32_t v = 0;
    for (char c : part) {
      int h = hexValue(c);
      if (h < 0) return std::nullopt;
      v = v << 4 | uint32_t(h);
    }
    out[size_t(groups) * 2] = uint8_t(v >> 8);
    out[size_t(groups) * 2 + 1] = uint8_t(v);
    ++groups;
    if (end == std::string_view::npos) {
      i = s.size();
      break;
    }
    i = end + 1;
    if (i < s.size() && s[i] == ':') {
      if (gap >= 0) return std::nullopt;
      gap = groups;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return std::nullopt;  // a trailing single ':'
    }
  }
  if (gap < 0) {
    if (groups != 8) return std::nullopt;
    return out;
  }
  if (groups == 8) return std::nullopt;  // "::" must stand for at least one group
  int tail = groups - gap;
  std::memmove(&out[16 - size_t(tail) * 2], &out[size_t(gap) * 2], size_t(tail) * 2);
  std::memset(&out[size_t(gap) * 2], 0, size_t(16 - tail * 2 - gap * 2));
  return out;
}

std::optional<uint32_t> parseIPv4Any(std::string_view s) {
  if (s.find(':') == std::string_view::npos) return parseIPv4(s);
  auto v6 = parseIPv6(s);
  if (!v6) return std::nullopt;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6->data(), mapped, 12) != 0) return std::nullopt;
  return ipv4Of(v6->data() + 12);
}

bool parseIP(std::string_view text, uint8_t out[16], bool& v6) {
  std::memset(out, 0, 16);
  v6 = text.find(':') != std::string_view::npos;
  if (v6) {
    auto a = parseIPv6(text);
    if (!a) return false;
    std::memcpy(out, a->data(), 16);
    return true;
  }
  auto a = parseIPv4(text);
  if (!a) return false;
  putIPv4(out, *a);
  return true;
}

namespace {
// 1 to `digits` decimal digits, nothing else, at most max.
bool parseDecimal(std::string_view s, size_t digits, uint32_t max, uint32_t& out) {
  if (s.empty() || s.size() > digits) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}
}  // namespace

bool parsePrefix(std::string_view text, uint8_t out[16], bool& v6, uint8_t& bits) {
  size_t slash = text.find('/');
  if (!parseIP(text.substr(0, slash), out, v6)) return false;
  uint32_t max = v6 ? 128 : 32, n = max;
  if (slash != std::string_view::npos && !parseDecimal(text.substr(slash + 1), 3, max, n)) return false;
  bits = uint8_t(n);
  return true;
}

bool parseHostPort(std::string_view text, uint8_t out[16], bool& v6, uint16_t& port) {
  std::string_view host, num;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    num = text.substr(close + 2);
    // Brackets hold IPv6 only; an unbracketed IPv6 host is refused below.
    if (host.find(':') == std::string_view::npos) return false;
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = text.substr(0, colon);
    num = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return false;
  }
  uint32_t p;
  if (!parseIP(host, out, v6) || !parseDecimal(num, 5, 65535, p)) return false;
  port = uint16_t(p);
  return true;
}

std::string ipText(const uint8_t* a, bool v6) {
  if (!v6) return ipv4Text(ipv4Of(a));
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a, mapped, 12) == 0) return "::ffff:" + ipv4Text(ipv4Of(a + 12));
  uint16_t g[8];
  for (int k = 0; k < 8; ++k) g[k] = uint16_t(a[2 * k] << 8 | a[2 * k + 1]);
  // The longest run of two or more zero groups becomes "::", the first one on a tie.
  int bestAt = -1, bestLen = 1;
  for (int k = 0; k < 8;) {
    if (g[k]) {
      ++k;
      continue;
    }
    int start = k;
    while (k < 8 && !g[k]) ++k;
    if (k - start > bestLen) bestAt = start, bestLen = k - start;
  }
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(40);
  for (int k = 0; k < 8; ++k) {
    if (k == bestAt) {
      out.append("::", 2);
      k += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    bool any = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (g[k] >> shift) & 15;
      if (d || any || shift == 0) out.push_back(digits[d]), any = true;
    }
  }
  return out;
}

std::string hostPortText(const uint8_t* a, bool v6, uint16_t port) {
  // Built by appending: GCC 12 at -O3 warns falsely about short literal assignments here.
  std::string out;
  out.reserve(56);
  if (v6) out.push_back('[');
  out.append(ipText(a, v6));
  if (v6) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(port));
  return out;
}

std::string ipv4Text(uint32_t a) {
  char buf[16];
  char* p = buf;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned v = (a >> shift) & 0xff;
    if (v >= 100) *p++ = char('0' + v / 100);
    if (v >= 10) *p++ = char('0' + v / 10 % 10);
    *p++ = char('0' + v % 10);
    if (shift) *p++ = '.';
  }
  return std::string(buf, size_t(p - buf));
}

}  // namespace base
