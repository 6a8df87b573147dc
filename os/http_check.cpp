#include <string_view>

#include "os/http.h"

namespace os {
namespace {

bool tokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

}  // namespace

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
