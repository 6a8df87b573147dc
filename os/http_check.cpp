#include <string>
#include <string_view>
#include <vector>

#include "os/http.h"

namespace os {
namespace {

bool tokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

bool ows(char c) { return c == ' ' || c == '\t'; }

}  // namespace

base::Error checkContentLengths(const std::vector<std::string>& values) {
  std::string_view first;
  bool seen = false;
  for (const auto& v : values) {
    std::string_view rest = v;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && ows(item.front())) item.remove_prefix(1);
      while (!item.empty() && ows(item.back())) item.remove_suffix(1);
      // Leading zeros name the same length: compare the numbers' digits without them.
      while (item.size() > 1 && item.front() == '0') item.remove_prefix(1);
      if (!seen) {
        first = item;
        seen = true;
      } else if (item != first) {
        return base::fail("http: content-length");
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return {};
}

base::Error checkHeaders(const HttpRequest& req) {
  for (const auto& [name, value] : req.headers) {
    if (name.empty()) return base::fail("http: header");
    for (unsigned char c : name)
      if (!tokenChar(c)) return base::fail("http: header");
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return base::fail("http: header");
  }
  return {};
}

}  // namespace os
