#pragma once
// The lab relay's wire format, shared by the Windows stand-ins and the Linux relay. A message is
// a list of byte strings: the count on a line, then each string as its length on a line and its
// bytes. Nothing is escaped, so any argument travels as it is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvl {

using Message = std::vector<std::string>;

inline constexpr int kDefaultPort = 47800;
inline constexpr size_t kMaxItems = 1 << 16;
inline constexpr size_t kMaxItem = 64u << 20;
inline constexpr size_t kMaxPacket = 0xFFFF;

inline std::string encode(const Message& m) {
  std::string out = std::to_string(m.size()) + "\n";
  for (auto& s : m) {
    out += std::to_string(s.size());
    out += '\n';
    out += s;
  }
  return out;
}

// READ(buf, n) fills exactly n bytes or returns false.
template <class Read>
bool readNumberLine(Read& read, size_t limit, size_t& out) {
  out = 0;
  for (int digits = 0;; ++digits) {
    char c;
    if (!read(&c, 1)) return false;
    if (c == '\n') return digits > 0;
    if (c < '0' || c > '9' || digits >= 10) return false;
    out = out * 10 + size_t(c - '0');
    if (out > limit) return false;
  }
}

template <class Read>
bool decode(Read& read, Message& m) {
  m.clear();
  size_t n;
  if (!readNumberLine(read, kMaxItems, n)) return false;
  m.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    size_t len;
    if (!readNumberLine(read, kMaxItem, len)) return false;
    std::string s(len, '\0');
    if (len && !read(s.data(), len)) return false;
    m.push_back(std::move(s));
  }
  return true;
}

// Replies: {"ok", ...} or {"err", win32-or-hresult code in decimal, text}.
inline Message ok(std::vector<std::string> rest = {}) {
  Message m{"ok"};
  for (auto& s : rest) m.push_back(std::move(s));
  return m;
}
inline Message err(uint32_t code, const std::string& text) { return {"err", std::to_string(code), text}; }

}  // namespace kvl
