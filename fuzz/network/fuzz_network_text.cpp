// What outside text the network setup reads (the address list, a DNS server listing, the names
// and ranges of a profile): whatever comes out of it must be a clean address, name or prefix,
// so that nothing but our own rendering reaches a command line, a script or a rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ipaddr.h"
#include "program/network/addresses.h"
#include "program/network/dialect.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool onlyOf(std::string_view s, std::string_view allowed) { return s.find_first_not_of(allowed) == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace program::net;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  for (auto& a : parseAddressList(text)) {
    std::string t = a.text();
    check(!t.empty() && onlyOf(t, "0123456789abcdef.:"));
    auto back = parseIp(t);
    check(back && *back == a && !notPublic(a));
  }

  std::set<std::string> seen;
  for (auto& s : parseDnsServers(text)) {
    auto a = base::parseIPv4(s);
    check(a && *a != 0 && *a != 0x0A610035 && seen.insert(s).second);
  }

  std::vector<std::string> lines;
  for (size_t start = 0; start <= text.size();) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    lines.emplace_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  for (auto& batch : ruleBatches(lines)) {
    check(!batch.empty() && batch.size() <= 100 && batch.size() % 2 == 0);
    for (auto& n : batch) {
      check(!n.empty());
      for (unsigned char c : n) check(c > 0x20 && c != '"' && c != 0x7f && c != ';' && c != '\\');
    }
  }

  std::vector<V4Prefix> routes = ipv4Ranges(lines);
  for (auto& p : routes) {
    auto back = parseV4Prefix(p.text());
    check(back && *back == p && (p.addr & ~p.mask()) == 0);
  }
  for (auto* d : {&netshDialect(), &ipDialect()}) {
    for (auto& argv : d->configureCommands("Ormesk", 0x0A600102, routes)) {
      for (auto& arg : argv) check(onlyOf(arg, "abcdefghijklmnopqrstuvwxyzORM0123456789.=/-"));
    }
  }
  check(std::set<std::string>{"", "wifi", "cellular", "hotspot", "wired"}.count(decideKind(text)) == 1);
  return 0;
}
